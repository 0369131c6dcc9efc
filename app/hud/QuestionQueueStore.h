#pragma once

#include <QString>
#include <QStringList>
#include <QUuid>
#include <vector>

inline const QString kestrelonQuestionQueueChanged = QStringLiteral("kestrelonQuestionQueueChanged");

// One question of a question queue.
struct QuestionQueueItem
{
    QUuid id;
    QString text;
    bool done = false;
    bool operator==(const QuestionQueueItem&) const = default;
};

// Each question-queue widget's list, a JSON array kept as data in the user defaults under
// "kestrelon.questionQueue." + widget id. Every save posts kestrelonQuestionQueueChanged with the
// widget id. Main thread.
namespace QuestionQueueStore {

QString key(const QString& widgetID);
// Empty when nothing is stored or the stored value is not a list of complete items.
std::vector<QuestionQueueItem> load(const QString& widgetID);
void save(const std::vector<QuestionQueueItem>& items, const QString& widgetID);

// The questions a widget's configuration brings ("questions", one per line), each added once to
// the end of the list: one the user removed does not come back with the next configuration.
// Nothing is added over a stored list that cannot be read. True when the list changed.
bool addConfiguredQuestions(const QString& widgetID, const QString& questions);
QString configuredKey(const QString& widgetID);

std::vector<QuestionQueueItem> decode(const QByteArray& json);
QByteArray encode(const std::vector<QuestionQueueItem>& items);

} // namespace QuestionQueueStore
