// At the process's end every queue stops and drops what was sent to it; a background call still
// waiting in sendAndWait for such a request gets an error back, instead of an exception from its
// broken promise that would abort the process on its way out. Exits 0 when that holds.
#include "core/SerialQueue.h"
#include "net/HTTPClient.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    auto* queue = new platform::SerialQueue(QStringLiteral("test.closing"));
    auto* client = new platform::net::HTTPClient(*queue);
    platform::SerialQueue::stopAll();
    platform::net::HTTPRequest request;
    request.url = QUrl(QStringLiteral("https://127.0.0.1:9/"));
    const platform::net::HTTPResponse response = client->sendAndWait(request);
    const bool answered = response.error == platform::net::HTTPError::Transport &&
                          response.errorString.contains(QStringLiteral("closing"));
    std::printf("%s: %s\n", answered ? "PASS" : "FAIL", qPrintable(response.errorString));
    return answered ? 0 : 1;
}
