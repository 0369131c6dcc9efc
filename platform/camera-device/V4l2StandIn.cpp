/*
 * Plays the part of the v4l2loopback driver with plain files, so that several processes can share
 * a device without the module. Each videoN folder is one device: a call on an open device takes
 * the folder's lock, loads state.json into a Device, closes the openers whose process has ended,
 * lets Driver apply the rules of the chosen release, and saves what changed. The driver's state is
 * not kept in memory between calls, which is why every process sees the same device. Frames, the
 * format and the interval are also recorded in files of their own, where they can be checked.
 */
#include "V4l2StandIn.h"

#include "core/AtomicFile.h"
#include "ipc/UniqueFd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

using Release = V4l2StandIn::Release;

// The module's defaults (max_openers, max_buffers, max_width/height) and the page its buffers
// are rounded up to.
constexpr int kMaxOpeners = 10;
// All buffers together take this many times the page-rounded picture, and REQBUFS hands out no
// more than this.
constexpr qint64 kBuffers = 2;
// 0.14 and later: who may set the format of, and stream, each side.
constexpr int kTokenCapture = 0x01;
constexpr int kTokenOutput = 0x02;
// The third bit stays in both pools, so the ownership tests, which compare with the whole mask,
// see it as free.
constexpr int kTokenMask = 0x07; // with the timeout image's, which the stand-in never hands out
// Even at this size in 32 bits per pixel a picture takes 8192 * 8192 * 4 = 268,435,456 bytes,
// which fits both the 32-bit sizeimage and the int it is saved as.
constexpr quint32 kMaxSize = 8192;
constexpr qint64 kPage = 4096;

// Saved as numbers in state.json. Only the rules before 0.14 change an opener's type; under the
// token rules it stays unnegotiated, and the tokens say who reads and who writes.
enum OpenerType { unnegotiated = 0, reader = 1, writer = 2 };
// Used by the token rules only: REQBUFS sets ioMmap, the first write() sets ioFile. Nothing sets
// it back to ioNone, so an opener that was granted buffers by REQBUFS gets EBUSY from write()
// until it opens the node again.
enum IoMethod { ioNone = 0, ioMmap = 1, ioFile = 2 };

// Every type but capture gives the output token, so callers rule out other buffer types first.
int tokenOf(int type)
{
    return type == V4L2_BUF_TYPE_VIDEO_CAPTURE ? kTokenCapture : kTokenOutput;
}

QByteArray readSmall(const QString& path)
{
    // A file that cannot be read counts as empty, which callers take as "use the default".
    return readFileLimited(path, 4096).value_or(QByteArray()).trimmed();
}

// The label the module gives a device: its card_label, else one made of its number.
QByteArray cardLabel(const QString& nodeDir)
{
    const QByteArray card = readSmall(nodeDir + QStringLiteral("/card"));
    if (!card.isEmpty())
        return card;
    // mid(5) drops "video": the folder video12 becomes "Dummy video device (0x000C)".
    return QString::asprintf("Dummy video device (0x%04X)", QFileInfo(nodeDir).fileName().mid(5).toInt())
        .toLatin1();
}

// The node's device in the folder's sysfs, made as the module makes it when it creates the device:
// its name, and for a loopback device its max_openers, each with the kernel's line feed.
QString sysfsOf(const QString& nodeDir)
{
    const QString name = QFileInfo(nodeDir).fileName();
    const QString sys = QFileInfo(nodeDir).absolutePath() + QStringLiteral("/sys");
    const QString device = sys + QStringLiteral("/devices/virtual/video4linux/") + name;
    const QString link = sys + QStringLiteral("/class/video4linux/") + name;
    // The link is made last, after both files, so a name seen through it means that the device is
    // complete. From then on the files are left as they are: a later change to the folder's own
    // card or max_openers does not reach them.
    if (QFileInfo::exists(link + QStringLiteral("/name")))
        return link;
    QDir().mkpath(device);
    QDir().mkpath(QFileInfo(link).absolutePath());
    const QByteArray driver = readSmall(nodeDir + QStringLiteral("/driver"));
    // A folder whose driver file names another driver gets no max_openers, and by that
    // V4l2Devices::loopbackLabel() knows that it is no loopback device.
    if (driver.isEmpty() || driver == "v4l2 loopback") {
        bool ok = false;
        const int n = readSmall(nodeDir + QStringLiteral("/max_openers")).toInt(&ok);
        writeFileAtomically(device + QStringLiteral("/max_openers"),
                            QByteArray::number(ok && n > 0 ? n : kMaxOpeners) + '\n');
    }
    writeFileAtomically(device + QStringLiteral("/name"), cardLabel(nodeDir) + '\n');
    // As the kernel's class folder links to the device; another process may have made it first.
    QFile::link(QStringLiteral("../../devices/virtual/video4linux/") + name, link);
    return link;
}

QString fourcc(quint32 code)
{
    // The first letter is the lowest byte: 0x56595559 gives 59 55 59 56, which reads "YUYV".
    const char c[4] = {char(code & 0xff), char((code >> 8) & 0xff), char((code >> 16) & 0xff),
                       char((code >> 24) & 0xff)};
    return QString::fromLatin1(c, 4);
}

quint32 fromFourcc(const QString& text)
{
    // Padded with spaces to four characters, so that the four indexes below exist for short or
    // empty text too.
    const QByteArray c = text.toLatin1().leftJustified(4);
    return v4l2_fourcc(c[0], c[1], c[2], c[3]);
}

// Bits per pixel of the packed formats the stand-in knows; 0 for any other.
int depthOf(quint32 pixelformat)
{
    // The 0 for an unknown format also serves as the test for one: 0.12 then puts BGR32 in its
    // place, later releases refuse the format.
    switch (pixelformat) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
    case V4L2_PIX_FMT_YVYU:
    case V4L2_PIX_FMT_VYUY:
        return 16;
    case V4L2_PIX_FMT_BGR24:
    case V4L2_PIX_FMT_RGB24:
        return 24;
    case V4L2_PIX_FMT_BGR32:
    case V4L2_PIX_FMT_RGB32:
        return 32;
    default:
        return 0;
    }
}

// The order of the fields matters: StandInDevice::open() and Device::fromJson() fill them by
// position. A new field belongs at the end, and in toJson() and fromJson() as well.
struct Opener
{
    // Process id and a running number, as in "4242-1"; also the name of the locked file in the
    // openers folder that shows the opener to be alive.
    QString id;
    qint64 pid = 0;
    int type = unnegotiated;
    // Left out of visibleOpeners(), yet counted in openCount and so against max_openers, as a
    // program whose open files cannot be read would be.
    bool unseen = false;
    bool subscribed = false;
    int pending = -1; // the readers event waiting to be dequeued
    // 0.14 and later
    int formatToken = 0;
    // Like formatToken, 0 or a single token bit. The stream token is taken only by an opener that
    // holds the format token of the same side.
    int streamToken = 0;
    int bufferCount = 0;
    int io = ioNone;
};

// The driver's state of one device, kept in state.json between the calls of every process.
struct Device
{
    // Equal to the number of records in openers, since both change within one transaction.
    int openCount = 0;
    int readyForCapture = 0; // 0.12: 0 or 1; 0.13: the writers streaming
    bool readyForOutput = true;
    int activeReaders = 0; // 0.13
    v4l2_pix_format pix{};
    // sizeimage rounded up to whole pages. It is 0 before a format or buffers are asked for, and
    // again after the last close.
    qint64 bufferSize = 0;
    qint64 image = 0; // bytes of buffers allocated; 0 when none
    v4l2_fract interval{1, 30};
    std::vector<Opener> openers;
    // 0.14 and later: the tokens nobody holds, and the buffers handed to openers.
    int formatTokens = kTokenMask;
    // A token is either in its pool here or in the field of one opener. acquireToken() and
    // releaseToken() move it between the two, and a token lost from both would block its side for
    // good.
    int streamTokens = kTokenMask;
    int usedBuffers = 0;

    QJsonObject toJson() const
    {
        QJsonArray list;
        for (const Opener& o : openers)
            list.append(QJsonObject{{QStringLiteral("id"), o.id},
                                    {QStringLiteral("pid"), double(o.pid)},
                                    {QStringLiteral("type"), o.type},
                                    {QStringLiteral("unseen"), o.unseen},
                                    {QStringLiteral("subscribed"), o.subscribed},
                                    {QStringLiteral("pending"), o.pending},
                                    {QStringLiteral("format_token"), o.formatToken},
                                    {QStringLiteral("stream_token"), o.streamToken},
                                    {QStringLiteral("buffer_count"), o.bufferCount},
                                    {QStringLiteral("io"), o.io}});
        // Each name here must be read back by fromJson(). JSON numbers are doubles, which hold the
        // 64-bit sizes exactly up to 2^53.
        return {{QStringLiteral("open_count"), openCount},
                {QStringLiteral("ready_for_capture"), readyForCapture},
                {QStringLiteral("ready_for_output"), readyForOutput},
                {QStringLiteral("active_readers"), activeReaders},
                {QStringLiteral("format_tokens"), formatTokens},
                {QStringLiteral("stream_tokens"), streamTokens},
                {QStringLiteral("used_buffers"), usedBuffers},
                {QStringLiteral("format"), formatJson()},
                {QStringLiteral("buffer_size"), double(bufferSize)},
                {QStringLiteral("image"), double(image)},
                {QStringLiteral("interval"), intervalJson()},
                {QStringLiteral("openers"), list}};
    }

    QJsonObject formatJson() const
    {
        return {{QStringLiteral("pixelformat"), fourcc(pix.pixelformat)},
                {QStringLiteral("width"), int(pix.width)},
                {QStringLiteral("height"), int(pix.height)},
                {QStringLiteral("bytesperline"), int(pix.bytesperline)},
                {QStringLiteral("sizeimage"), int(pix.sizeimage)},
                {QStringLiteral("field"), int(pix.field)},
                {QStringLiteral("colorspace"), int(pix.colorspace)},
                {QStringLiteral("priv"), double(pix.priv)},
                {QStringLiteral("ycbcr_enc"), int(pix.ycbcr_enc)},
                {QStringLiteral("quantization"), int(pix.quantization)},
                {QStringLiteral("xfer_func"), int(pix.xfer_func)}};
    }

    QJsonObject intervalJson() const
    {
        return {{QStringLiteral("numerator"), int(interval.numerator)},
                {QStringLiteral("denominator"), int(interval.denominator)}};
    }

    static Device initial(Release release)
    {
        Device d;
        // 0.12 starts without a size, later releases at 640x480; all with the first format the
        // module lists.
        d.pix.pixelformat = V4L2_PIX_FMT_BGR32;
        d.pix.field = V4L2_FIELD_NONE;
        if (release == Release::v0_12) {
            d.pix.colorspace = V4L2_COLORSPACE_SRGB;
        } else {
            d.pix.width = 640;
            d.pix.height = 480;
        }
        // That is 2560 bytes a line and 1,228,800 a picture. For 0.13 both stay 0 until a format
        // is set, and bufferSize starts at 0 for every release.
        if (release == Release::v0_15) {
            d.pix.bytesperline = 640 * 4;
            d.pix.sizeimage = d.pix.bytesperline * 480;
            d.pix.colorspace = V4L2_COLORSPACE_SRGB;
        }
        return d;
    }

    static Device fromJson(const QJsonObject& o, Release release)
    {
        // A state.json that is missing or does not parse gives an empty object, so a new folder
        // starts as a device nobody has opened yet.
        if (o.isEmpty())
            return initial(release);
        Device d;
        d.openCount = o.value(QStringLiteral("open_count")).toInt();
        d.readyForCapture = o.value(QStringLiteral("ready_for_capture")).toInt();
        d.readyForOutput = o.value(QStringLiteral("ready_for_output")).toBool();
        d.activeReaders = o.value(QStringLiteral("active_readers")).toInt();
        // Where the key is absent every token is free; a default of 0 would mean that all are
        // taken.
        d.formatTokens = o.value(QStringLiteral("format_tokens")).toInt(kTokenMask);
        d.streamTokens = o.value(QStringLiteral("stream_tokens")).toInt(kTokenMask);
        d.usedBuffers = o.value(QStringLiteral("used_buffers")).toInt();
        const QJsonObject f = o.value(QStringLiteral("format")).toObject();
        d.pix.pixelformat = fromFourcc(f.value(QStringLiteral("pixelformat")).toString());
        d.pix.width = __u32(f.value(QStringLiteral("width")).toInt());
        d.pix.height = __u32(f.value(QStringLiteral("height")).toInt());
        d.pix.bytesperline = __u32(f.value(QStringLiteral("bytesperline")).toInt());
        d.pix.sizeimage = __u32(f.value(QStringLiteral("sizeimage")).toInt());
        d.pix.field = __u32(f.value(QStringLiteral("field")).toInt());
        d.pix.colorspace = __u32(f.value(QStringLiteral("colorspace")).toInt());
        // Read as a double because the magic value V4L2 defines for this field lies above the
        // range of int, where toInt() would give 0.
        d.pix.priv = __u32(f.value(QStringLiteral("priv")).toDouble());
        d.pix.ycbcr_enc = __u32(f.value(QStringLiteral("ycbcr_enc")).toInt());
        d.pix.quantization = __u32(f.value(QStringLiteral("quantization")).toInt());
        d.pix.xfer_func = __u32(f.value(QStringLiteral("xfer_func")).toInt());
        d.bufferSize = qint64(o.value(QStringLiteral("buffer_size")).toDouble());
        d.image = qint64(o.value(QStringLiteral("image")).toDouble());
        const QJsonObject i = o.value(QStringLiteral("interval")).toObject();
        d.interval = {__u32(i.value(QStringLiteral("numerator")).toInt()),
                      __u32(i.value(QStringLiteral("denominator")).toInt())};
        for (const QJsonValue& v : o.value(QStringLiteral("openers")).toArray()) {
            const QJsonObject e = v.toObject();
            d.openers.push_back(
                {e.value(QStringLiteral("id")).toString(), qint64(e.value(QStringLiteral("pid")).toDouble()),
                 e.value(QStringLiteral("type")).toInt(), e.value(QStringLiteral("unseen")).toBool(),
                 e.value(QStringLiteral("subscribed")).toBool(), e.value(QStringLiteral("pending")).toInt(-1),
                 e.value(QStringLiteral("format_token")).toInt(),
                 e.value(QStringLiteral("stream_token")).toInt(),
                 e.value(QStringLiteral("buffer_count")).toInt(), e.value(QStringLiteral("io")).toInt()});
        }
        return d;
    }
};

// The driver's calls on a device's state, as the module's two release lines make them. An
// opener is the record of one open file.
class Driver
{
public:
    // Works directly on the caller's Device, which must outlive it; Node::transact() saves that
    // same object afterwards.
    Driver(Device& device, Release release) : d(device), m_release(release) {}

    int allocateBuffers()
    {
        // Without a format there is no size to allocate. After the last close has cleared
        // bufferSize, a writer on 0.12 or 0.13 therefore has to set the format again before it can
        // stream.
        if (d.bufferSize < 1)
            return -EINVAL;
        const qint64 wanted = d.bufferSize * kBuffers;
        if (d.image) {
            // Buffers of the right size are kept, whoever uses them, so starting a stream again at
            // the same size succeeds while others hold the device.
            if (d.image == wanted)
                return 0;
            // Buffers that someone else may use are never replaced.
            const bool alone =
                m_release == Release::v0_12 ? d.openCount == 1 : d.readyForCapture + d.activeReaders <= 1;
            if (!alone)
                return -EINVAL;
            d.image = 0;
        }
        d.image = wanted;
        return 0;
    }

    // What the readers event carries: 0.13 counts the readers that stream, later releases say
    // whether one does.
    int readersEventValue() const
    {
        // With tokens, a capture token missing from the pool means that a reader streams, so the
        // value is 0 or 1.
        return m_release == Release::v0_15 ? int(!(d.streamTokens & kTokenCapture)) : d.activeReaders;
    }

    // Each subscriber has room for one event, and a new value replaces an unread one: after two
    // quick changes it reads only the latest count.
    void queueReadersEvent()
    {
        for (Opener& o : d.openers)
            if (o.subscribed)
                o.pending = readersEventValue();
    }

    // Makes the opener the device's writer. On 0.12 the opener becomes the writer, and the output
    // stops being offered, even when the allocation is then refused; on 0.13 a refusal leaves both
    // as they were.
    int streamOnOutput(Opener& o)
    {
        if (m_release == Release::v0_12) {
            o.type = writer;
            d.readyForOutput = false;
            if (!d.readyForCapture) {
                if (const int result = allocateBuffers(); result < 0)
                    return result;
                d.readyForCapture = 1;
            }
            return 0;
        }
        if (!d.readyForCapture)
            if (const int result = allocateBuffers(); result < 0)
                return result;
        o.type = writer;
        d.readyForOutput = false;
        // Counts calls, not openers: the same opener starting twice makes 2. A close does not take
        // its part back unless it is the last one, so a writer that closes without STREAMOFF
        // leaves the device ready for capture.
        ++d.readyForCapture;
        return 0;
    }

    int streamOffOutput()
    {
        // Does not ask who calls: one opener can take back counts that closed writers left behind,
        // one for each STREAMOFF. The test for 0 keeps the count from going negative, and on 0.12
        // the call changes nothing.
        if (m_release == Release::v0_13 && d.readyForCapture > 0)
            --d.readyForCapture;
        return 0;
    }

    int streamOnCapture(Opener& o)
    {
        // On 0.12 the opener is marked as a reader even when it gets EIO, and any number of
        // readers may stream. From here on, 0.13 admits one at a time and answers EBUSY to a
        // second, also when the same opener asks twice.
        if (m_release == Release::v0_12) {
            o.type = reader;
            return d.readyForCapture ? 0 : -EIO;
        }
        if (!d.readyForCapture)
            return -EIO;
        if (d.activeReaders > 0)
            return -EBUSY;
        o.type = reader;
        ++d.activeReaders;
        queueReadersEvent();
        return 0;
    }

    int streamOffCapture(Opener& o)
    {
        // Only an opener that is counted as a reader lowers the count, so a STREAMOFF without a
        // STREAMON before it cannot make activeReaders negative.
        if (m_release == Release::v0_13 && o.type == reader) {
            o.type = unnegotiated;
            --d.activeReaders;
            queueReadersEvent();
        }
        return 0;
    }

    int setOutputFormat(v4l2_pix_format& pix)
    {
        if (m_release == Release::v0_12) {
            // While the device is ready for capture, the request succeeds but is overwritten with
            // the format in force. A caller has to compare what comes back with what it asked for.
            if (d.readyForCapture) {
                pix = d.pix;
                return 0;
            }
            quint32 w = std::min(pix.width, kMaxSize);
            quint32 h = std::min(pix.height, kMaxSize);
            if (w < 1)
                w = 640;
            if (h < 1)
                h = 480;
            // Must come before sizeFormat(): an unknown pixel format has a depth of 0 and would
            // give a picture of 0 bytes.
            if (!depthOf(pix.pixelformat))
                pix.pixelformat = V4L2_PIX_FMT_BGR32;
            sizeFormat(pix, w, h);
            pix.colorspace = V4L2_COLORSPACE_SRGB;
            if (pix.field == V4L2_FIELD_ANY)
                pix.field = V4L2_FIELD_NONE;
            d.pix = pix;
            // Rounds up to whole pages: 1920x1080 in YUYV is 4,147,200 bytes or 1012.5 pages, so
            // the buffer gets 1013 pages, 4,149,248 bytes. The caller sees the rounded size in
            // sizeimage, while d.pix keeps the exact one.
            d.bufferSize = (qint64(d.pix.sizeimage) + kPage - 1) / kPage * kPage;
            pix.sizeimage = __u32(d.bufferSize);
            return allocateBuffers();
        }
        const bool change =
            pix.width != d.pix.width || pix.height != d.pix.height || pix.pixelformat != d.pix.pixelformat;
        // With a writer counted, a different format is refused with EBUSY. With only a reader left
        // the call goes on and succeeds, but with the device's present format in place of the
        // requested one.
        if (d.readyForCapture > 0 || d.activeReaders > 0) {
            pix = d.pix;
            if (change && d.readyForCapture > 0)
                return -EBUSY;
        }
        if (const int result = fillFormat(pix); result < 0)
            return result;
        d.pix = pix;
        // The buffers are laid out anew only while no writer is counted; otherwise the format is
        // the one they already have.
        if (!d.readyForCapture) {
            d.bufferSize = (qint64(d.pix.sizeimage) + kPage - 1) / kPage * kPage;
            pix.sizeimage = __u32(d.bufferSize);
            return allocateBuffers();
        }
        return 0;
    }

    // The bytes taken, or -errno.
    long write(Opener& o, std::size_t size)
    {
        // With tokens, the first write() of an opener takes the buffers and starts the stream by
        // itself, so neither REQBUFS nor STREAMON has to come before it.
        if (m_release == Release::v0_15) {
            if (const int result = startFileOutput(o); result < 0)
                return result;
            if (!d.image || d.usedBuffers == 0)
                return -EINVAL;
            // A frame larger than the buffer is cut: the result says how many bytes were taken,
            // and a smaller frame is taken whole.
            return long(std::min<qint64>(qint64(size), d.bufferSize));
        }
        if (m_release == Release::v0_12) {
            // Frames go through, and the device stops offering its output, without the opener
            // becoming the writer.
            d.readyForOutput = false;
        } else {
            // On 0.13 a first write() counts as STREAMON, provided that the output is still
            // offered. While another opener is the writer it is not, and the call ends with
            // EINVAL.
            if (o.type == unnegotiated && d.readyForOutput)
                if (const int result = streamOnOutput(o); result < 0)
                    return result;
            if (o.type != writer)
                return -EINVAL;
        }
        // Reached on 0.13 when a writer goes on writing after its STREAMOFF: the device becomes
        // ready for capture again with a count of 1.
        if (!d.readyForCapture) {
            if (const int result = allocateBuffers(); result < 0)
                return result;
            d.readyForCapture = 1;
        }
        return long(std::min<qint64>(qint64(size), d.bufferSize));
    }

    void close(Opener& o)
    {
        // requestBuffers() with a count of 0 stops the stream and gives both tokens back, so the
        // releaseToken() after it finds nothing left to return.
        if (m_release == Release::v0_15 && o.formatToken) {
            requestBuffers(
                o, o.formatToken == kTokenCapture ? V4L2_BUF_TYPE_VIDEO_CAPTURE : V4L2_BUF_TYPE_VIDEO_OUTPUT,
                0);
            releaseToken(o.formatToken, d.formatTokens);
        }
        --d.openCount;
        // The last close drops the buffers and the readiness for capture, but leaves the format
        // and the interval for the next opener to find.
        if (d.openCount == 0) {
            d.image = 0;
            d.readyForCapture = 0;
            d.bufferSize = 0;
            d.usedBuffers = 0;
        }
        // Only a declared writer gives the output back. On 0.12 a program that called write()
        // without STREAMON is none: once it has closed as the last opener, readyForCapture is 0
        // and readyForOutput still false, so the device announces neither.
        if (o.type == writer)
            d.readyForOutput = true;
        // A reader that closes while streaming is taken off the count here, and the subscribers
        // hear of it as they would after a STREAMOFF.
        if (m_release == Release::v0_13 && o.type == reader) {
            --d.activeReaders;
            queueReadersEvent();
        }
    }

    // 0.14 and later: a token each for the format and the stream of each side, held by one
    // opener at a time; buffers come with REQBUFS (write() takes them itself).
    bool hasOtherOwners(const Opener& o) const
    {
        // The XOR puts this opener's own token back among the free ones; what is missing then
        // belongs to others. With the output token taken the pool is 0x05: for its holder 0x05 ^
        // 0x02 = 0x07, no other owner, while for an opener without a token 0x02 is missing.
        return (~(d.formatTokens ^ o.formatToken) & kTokenMask) != 0;
    }
    bool hasNoOwners() const { return (~d.formatTokens & kTokenMask) == 0; }

    // Whether this opener may use that side's format: its own, or the side the device offers now.
    bool bufferCapable(const Opener& o, int type) const
    {
        // The capture side opens up once a writer holds the output's stream token; the output side
        // closes to others at that same moment. Whoever holds a side's format token may use that
        // side regardless.
        if (type == V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return (o.formatToken & kTokenCapture) || !(d.streamTokens & kTokenOutput);
        if (type == V4L2_BUF_TYPE_VIDEO_OUTPUT)
            return (o.formatToken & kTokenOutput) || (d.streamTokens & kTokenOutput);
        return false;
    }

    int setFormat(Opener& o, int type, v4l2_pix_format& pix)
    {
        if (!bufferCapable(o, type))
            return -EINVAL;
        if (const int result = fillFormat(pix); result < 0)
            return result;
        // With another owner present, the request is replaced by the format in force and can still
        // succeed. Since it then equals d.pix, the buffers are not resized under that owner.
        if (hasOtherOwners(o))
            pix = d.pix;
        if (o.bufferCount > 0)
            return -EBUSY;
        const int token = tokenOf(type);
        // The opener's own token goes back first, so that it can set the format again, or change
        // sides, without being refused for a token it holds itself.
        if (o.formatToken)
            releaseToken(o.formatToken, d.formatTokens);
        if (!(d.formatTokens & token))
            return -EBUSY;
        const bool changed =
            pix.width != d.pix.width || pix.height != d.pix.height || pix.pixelformat != d.pix.pixelformat;
        // Ownership is tested after the release above and before the token is taken below: an
        // opener alone on the device gets fresh buffers even for an unchanged format.
        if (changed || hasNoOwners()) {
            d.bufferSize = (qint64(pix.sizeimage) + kPage - 1) / kPage * kPage;
            d.image = d.bufferSize * kBuffers;
        }
        if (changed)
            d.pix = pix;
        acquireToken(o.formatToken, d.formatTokens, token);
        return 0;
    }

    // The buffers handed out, or -errno.
    int requestBuffers(Opener& o, int type, int count)
    {
        const int token = tokenOf(type);
        // An opener works on one side at a time: holding the other side's token, it is refused.
        if (o.formatToken & ~token)
            return -EINVAL;
        if (count == 0) {
            // Freeing takes the token first when it is free, because streamOff() would otherwise
            // return before it looks at the opener. Nothing is kept: the token goes back at the
            // end of this branch.
            if (d.formatTokens & token) {
                acquireToken(o.formatToken, d.formatTokens, token);
                o.io = ioMmap;
            }
            // Must precede the release below: without its format token the opener would be turned
            // away by streamOff(), and its stream token would stay taken.
            streamOff(o, type);
            o.bufferCount = 0;
            if (o.formatToken)
                releaseToken(o.formatToken, d.formatTokens);
            if (hasNoOwners())
                d.usedBuffers = 0;
            return 0;
        }
        if (!(d.formatTokens & token) && !(o.formatToken & token))
            return -EBUSY;
        count = std::min(count, int(kBuffers));
        // Buffers are shared, so a second owner gets the number already in use: a reader asking
        // for 1 while the writer has 2 receives 2.
        if (hasOtherOwners(o) && d.usedBuffers > 0)
            count = d.usedBuffers;
        // The first owner lays the buffers out from the present format, which also restores
        // bufferSize after the last close set it to 0. An opener that came through setFormat()
        // already owns a token and has its buffers.
        if (hasNoOwners()) {
            d.bufferSize = (qint64(d.pix.sizeimage) + kPage - 1) / kPage * kPage;
            d.image = d.bufferSize * kBuffers;
        }
        acquireToken(o.formatToken, d.formatTokens, token);
        o.io = ioMmap;
        d.usedBuffers = o.bufferCount = count;
        return count;
    }

    int streamOn(Opener& o, int type)
    {
        const int token = tokenOf(type);
        // REQBUFS has to come first: setting the format alone gives the token but no buffers.
        if (!o.bufferCount || !(o.formatToken & token))
            return -EINVAL;
        // A reader starts only while a writer streams.
        if (type == V4L2_BUF_TYPE_VIDEO_CAPTURE && (d.streamTokens & kTokenOutput))
            return -EIO;
        // When the token is already out, a repeated STREAMON succeeds without a change and without
        // another event.
        if (d.streamTokens & token) {
            acquireToken(o.streamToken, d.streamTokens, token);
            if (type == V4L2_BUF_TYPE_VIDEO_CAPTURE)
                queueReadersEvent();
        }
        return 0;
    }

    int streamOff(Opener& o, int type)
    {
        const int token = tokenOf(type);
        // The order decides the answer: 0 when nobody owns this side, EBUSY when someone else does
        // and the caller owns nothing, EINVAL when the caller owns the other side.
        if (d.formatTokens & token)
            return 0;
        if (!o.formatToken)
            return -EBUSY;
        if (o.formatToken & ~token)
            return -EINVAL;
        if (o.streamToken & token) {
            releaseToken(o.streamToken, d.streamTokens);
            if (type == V4L2_BUF_TYPE_VIDEO_CAPTURE)
                queueReadersEvent();
        }
        return 0;
    }

    // What write() does first: take the output's buffers and stream, unless this opener has.
    int startFileOutput(Opener& o)
    {
        if (o.formatToken & ~kTokenOutput)
            return -EBUSY;
        // The usual path from the second frame on: the stream is this opener's and was started by
        // write().
        if (o.streamToken && o.io == ioFile)
            return 0;
        // Refused while another opener streams, and also to an opener that asked for buffers
        // itself, since its io is then no longer ioNone.
        if (!(d.streamTokens & kTokenOutput) || o.io != ioNone)
            return -EBUSY;
        if (const int result = requestBuffers(o, V4L2_BUF_TYPE_VIDEO_OUTPUT, int(kBuffers)); result < 0)
            return result;
        if (const int result = streamOn(o, V4L2_BUF_TYPE_VIDEO_OUTPUT); result < 0)
            return result;
        // Set last because requestBuffers() has just put ioMmap there; with that left in place the
        // next write() would be refused.
        o.io = ioFile;
        return 0;
    }

    // What QUERYCAP announces follows the output's stream token.
    void announce()
    {
        // Derived anew after each transaction, so under the token rules the values set elsewhere
        // do not last, and readyForCapture is 0 or 1 rather than a count.
        d.readyForOutput = d.streamTokens & kTokenOutput;
        d.readyForCapture = d.readyForOutput ? 0 : 1;
    }

private:
    // What 0.13 and later make of a requested format: sizes clamped, a known pixel format, the
    // colour space and field filled in.
    static int fillFormat(v4l2_pix_format& pix)
    {
        // A size of 0 means the default, and the rest is brought into range: 1x0 becomes 2x480,
        // and 10000x1 becomes 8192x1.
        const quint32 w = std::clamp(pix.width ? pix.width : 640u, 2u, kMaxSize);
        const quint32 h = std::clamp(pix.height ? pix.height : 480u, 1u, kMaxSize);
        if (!depthOf(pix.pixelformat))
            return -EINVAL;
        sizeFormat(pix, w, h);
        // Unset and unknown colour spaces become sRGB; a known one is kept, unlike on 0.12, which
        // overwrites it each time.
        if (pix.colorspace == V4L2_COLORSPACE_DEFAULT || pix.colorspace > V4L2_COLORSPACE_DCI_P3)
            pix.colorspace = V4L2_COLORSPACE_SRGB;
        if (pix.field == V4L2_FIELD_ANY)
            pix.field = V4L2_FIELD_NONE;
        return 0;
    }

    // Overwrites what the opener held, so it must hold nothing or this same token; a different one
    // would vanish from the pool.
    static void acquireToken(int& mine, int& pool, int token)
    {
        mine = token;
        pool &= ~token;
    }
    // With nothing held this changes nothing, so it may be called twice.
    static void releaseToken(int& mine, int& pool)
    {
        pool |= mine;
        mine = 0;
    }

    static void sizeFormat(v4l2_pix_format& pix, quint32 w, quint32 h)
    {
        pix.width = w;
        pix.height = h;
        // Lines are packed without padding: 1280x720 in YUYV gives 1280 * 16 / 8 = 2560 bytes a
        // line and 1,843,200 a picture.
        pix.bytesperline = w * __u32(depthOf(pix.pixelformat)) / 8;
        pix.sizeimage = pix.bytesperline * h;
    }

    Device& d;
    Release m_release;
};

// One node's folder: its state, changed by one process at a time.
class Node
{
public:
    // The release is fixed when the node is opened; a changed version file applies to later opens
    // only.
    Node(QString dir, Release release) : m_dir(std::move(dir)), m_release(release) {}

    QString path(const char* name) const { return m_dir + u'/' + QLatin1String(name); }
    const QString& dir() const { return m_dir; }
    Release release() const { return m_release; }
    // The module's max_openers for this device, as sysfs shows it now.
    int maxOpeners() const
    {
        // Read from the sysfs copy at each open, so a limit changed there applies to the next
        // opener and leaves present ones alone.
        bool ok = false;
        const int n = readSmall(sysfsOf(m_dir) + QStringLiteral("/max_openers")).toInt(&ok);
        return ok && n > 0 ? n : kMaxOpeners;
    }

    // Runs fn(device, driver) under the node's lock, after closing the openers of processes that
    // are gone, and keeps what it changed.
    template <typename Fn> auto transact(Fn fn) const
    {
        // The lock belongs to this open of the file, so it shuts out other threads as well as
        // other processes, and it ends when the descriptor closes on return. For the same reason
        // fn must not start another transaction on the same node: it would wait for itself.
        UniqueFd lock(
            ::open(QFile::encodeName(path("lock")).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (lock.isValid())
            while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
            }
        const QByteArray before = readFileLimited(path("state.json"), 1 << 20).value_or(QByteArray());
        Device device = Device::fromJson(QJsonDocument::fromJson(before).object(), m_release);
        Driver driver(device, m_release);
        // Done before fn runs, so that a crashed program neither takes up an opener nor goes on
        // counting as a reader.
        closeDeadOpeners(device, driver);
        const QJsonObject oldFormat = device.formatJson();
        // An error from fn undoes nothing: whatever it changed before refusing is saved like any
        // other change.
        auto result = fn(device, driver);
        if (m_release == Release::v0_15)
            driver.announce();
        const QByteArray after = QJsonDocument(device.toJson()).toJson(QJsonDocument::Compact);
        // The state is written only when its text differs, so calls that merely ask leave the
        // files untouched. The format file follows the format alone, and is also made when it is
        // missing.
        if (after != before) {
            writeFileAtomically(path("state.json"), after);
            if (device.formatJson() != oldFormat || !QFileInfo::exists(path("format")))
                writeFileAtomically(path("format"),
                                    QJsonDocument(device.formatJson()).toJson(QJsonDocument::Compact));
        }
        return result;
    }

private:
    // An opener whose file is no longer locked belongs to a process that ended without closing
    // it: the kernel closes those.
    void closeDeadOpeners(Device& device, Driver& driver) const
    {
        for (auto it = device.openers.begin(); it != device.openers.end();) {
            const QByteArray file = QFile::encodeName(path("openers") + u'/' + it->id);
            UniqueFd fd(::open(file.constData(), O_RDWR | O_CLOEXEC));
            // Failing to get the lock is the sign of life: the opener holds it through m_life
            // until it closes or its process ends. This works for openers of this same process
            // too, because each open of the file locks separately.
            const bool alive =
                fd.isValid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            if (alive) {
                ++it;
                continue;
            }
            ::unlink(file.constData());
            // The driver closes the opener while its record is still in the list, and only then is
            // it erased; erase() returns the next record to look at.
            driver.close(*it);
            it = device.openers.erase(it);
        }
    }

    QString m_dir;
    Release m_release;
};

class StandInDevice final : public V4l2Device
{
public:
    static std::unique_ptr<StandInDevice> open(const QString& dir, Release release, bool unseen,
                                               bool readOnly, int* error)
    {
        // Tells apart several opens by this process; the process id in front does so between
        // processes.
        static std::atomic<quint64> counter{0};
        auto device = std::unique_ptr<StandInDevice>(new StandInDevice(dir, release));
        device->m_id = QStringLiteral("%1-%2").arg(::getpid()).arg(++counter);
        QDir(dir).mkdir(QStringLiteral("openers"));
        const QByteArray lifeFile = QFile::encodeName(device->m_node.path("openers") + u'/' + device->m_id);
        device->m_life = UniqueFd(::open(lifeFile.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        // The file is locked before the record is added below. The other way round, a transaction
        // of another process could find the record unlocked and remove it as dead.
        if (!device->m_life.isValid() || ::flock(device->m_life.get(), LOCK_EX | LOCK_NB) != 0) {
            if (error)
                *error = EIO;
            return nullptr;
        }
        const int maxOpeners = device->m_node.maxOpeners();
        const int result = device->m_node.transact([&](Device& d, Driver&) {
            // With a limit of 10, the tenth open finds 9 and succeeds, the eleventh finds 10 and
            // gets EBUSY.
            if (d.openCount >= maxOpeners)
                return -EBUSY;
            ++d.openCount;
            d.openers.push_back({device->m_id, qint64(::getpid()), unnegotiated, unseen, false, -1});
            return 0;
        });
        if (result < 0) {
            ::unlink(lifeFile.constData());
            // With m_life reset the destructor returns at once, as there is no record to close.
            device->m_life.reset();
            if (error)
                *error = -result;
            return nullptr;
        }
        // Held while open, in place of the device node, for an OpenerWatch: opened as the device was,
        // so that its close is of the same kind.
        device->m_held = UniqueFd(::open(QFile::encodeName(device->m_node.path("node")).constData(),
                                         (readOnly ? O_RDONLY : O_RDWR) | O_CREAT | O_CLOEXEC, 0600));
        return device;
    }

    ~StandInDevice() override
    {
        if (!m_life.isValid())
            return;
        // The kernel reports a close before the driver's release runs.
        m_held.reset();
        m_node.transact([&](Device& d, Driver& driver) {
            const auto it = std::find_if(d.openers.begin(), d.openers.end(),
                                         [&](const Opener& o) { return o.id == m_id; });
            // The record is looked up rather than assumed, so driver.close() runs only for an
            // opener the state still counts.
            if (it != d.openers.end()) {
                driver.close(*it);
                d.openers.erase(it);
            }
            return 0;
        });
        ::unlink(QFile::encodeName(m_node.path("openers") + u'/' + m_id).constData());
    }

    int ioctl(unsigned long request, void* argument) override
    {
        // The argument must point to the structure that belongs to the request, or to an int for
        // STREAMON and STREAMOFF; it is not checked. Results such as the granted format or buffer
        // count are written back into it.
        switch (request) {
        case VIDIOC_QUERYCAP:
            return queryCapabilities(*static_cast<v4l2_capability*>(argument));
        case VIDIOC_S_FMT:
            return withOpener([&](Device&, Driver& driver, Opener& o) {
                auto& format = *static_cast<v4l2_format*>(argument);
                if (m_node.release() == Release::v0_15)
                    return driver.setFormat(o, int(format.type), format.fmt.pix);
                return format.type == V4L2_BUF_TYPE_VIDEO_OUTPUT ? driver.setOutputFormat(format.fmt.pix)
                                                                 : -EINVAL;
            });
        case VIDIOC_G_FMT:
            return withOpener([&](Device& d, Driver& driver, Opener& o) {
                auto& format = *static_cast<v4l2_format*>(argument);
                if (format.type != V4L2_BUF_TYPE_VIDEO_OUTPUT && format.type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
                    return -EINVAL;
                // With tokens a side can be asked only by its owner or while the device offers it,
                // so a reader gets EINVAL here until a writer streams.
                if (m_node.release() == Release::v0_15 && !driver.bufferCapable(o, int(format.type)))
                    return -EINVAL;
                format.fmt.pix = d.pix;
                return 0;
            });
        case VIDIOC_REQBUFS:
            return withOpener([&](Device&, Driver& driver, Opener& o) {
                auto& request = *static_cast<v4l2_requestbuffers*>(argument);
                if (request.memory != V4L2_MEMORY_MMAP || (request.type != V4L2_BUF_TYPE_VIDEO_OUTPUT &&
                                                           request.type != V4L2_BUF_TYPE_VIDEO_CAPTURE))
                    return -EINVAL;
                // Before 0.14 the buffers are the device's, always there.
                if (m_node.release() != Release::v0_15) {
                    request.count = std::min<__u32>(request.count, __u32(kBuffers));
                    return 0;
                }
                const int count = driver.requestBuffers(o, int(request.type), int(request.count));
                if (count < 0)
                    return count;
                request.count = __u32(count);
                return 0;
            });
        case VIDIOC_S_PARM: {
            auto& parm = *static_cast<v4l2_streamparm*>(argument);
            // Read through the output member for capture as well: in both structures timeperframe
            // lies at the same place in the union.
            const v4l2_fract f = parm.parm.output.timeperframe;
            const int result = withOpener([&](Device& d, Driver&, Opener&) {
                if ((parm.type != V4L2_BUF_TYPE_VIDEO_OUTPUT && parm.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) ||
                    f.numerator < 1 || f.denominator < 1)
                    return -EINVAL;
                d.interval = f;
                return 0;
            });
            // Recorded whenever it is set, also to the value it had.
            if (result == 0)
                writeFileAtomically(
                    m_node.path("interval"),
                    QJsonDocument(QJsonObject{{QStringLiteral("numerator"), int(f.numerator)},
                                              {QStringLiteral("denominator"), int(f.denominator)}})
                        .toJson(QJsonDocument::Compact));
            return result;
        }
        case VIDIOC_STREAMON:
        case VIDIOC_STREAMOFF:
            return withOpener([&](Device&, Driver& driver, Opener& o) {
                const int type = *static_cast<int*>(argument);
                const bool on = request == VIDIOC_STREAMON;
                if (m_node.release() == Release::v0_15) {
                    if (type != V4L2_BUF_TYPE_VIDEO_OUTPUT && type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
                        return -EINVAL;
                    return on ? driver.streamOn(o, type) : driver.streamOff(o, type);
                }
                if (type == V4L2_BUF_TYPE_VIDEO_OUTPUT)
                    return on ? driver.streamOnOutput(o) : driver.streamOffOutput();
                if (type == V4L2_BUF_TYPE_VIDEO_CAPTURE)
                    return on ? driver.streamOnCapture(o) : driver.streamOffCapture(o);
                return -EINVAL;
            });
        case VIDIOC_SUBSCRIBE_EVENT:
            return withOpener([&](Device&, Driver& driver, Opener& o) {
                const auto& subscription = *static_cast<v4l2_event_subscription*>(argument);
                // Accepted without being recorded, so no control event will follow.
                if (subscription.type == V4L2_EVENT_CTRL)
                    return 0;
                if (subscription.type != kClientUsageEvent || m_node.release() == Release::v0_12)
                    return -EINVAL;
                o.subscribed = true;
                // With this flag the subscriber can dequeue the present value at once; without it,
                // the first event comes with the next change.
                if (subscription.flags & V4L2_EVENT_SUB_FL_SEND_INITIAL)
                    o.pending = driver.readersEventValue();
                return 0;
            });
        case VIDIOC_DQEVENT:
            return withOpener([&](Device&, Driver&, Opener& o) {
                // Having no event is an ordinary answer, returned at once as ENOENT. A reader of
                // events can call until it gets it.
                if (o.pending < 0)
                    return -ENOENT;
                auto& event = *static_cast<v4l2_event*>(argument);
                event = {};
                event.type = kClientUsageEvent;
                const quint32 count = quint32(o.pending);
                std::memcpy(event.u.data, &count, sizeof count);
                o.pending = -1;
                return 0;
            });
        default:
            return -ENOTTY;
        }
    }

    long write(const void* data, std::size_t size) override
    {
        // The driver decides first; a refused frame leaves no trace in the files below, which are
        // written after the node's lock is released.
        const long taken =
            withOpener([&](Device&, Driver& driver, Opener& o) { return driver.write(o, size); });
        if (taken < 0)
            return taken;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const qint64 ns = qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
        // One line for each frame: time, bytes taken, process. At 1.5 s on the monotonic clock,
        // process 4242 writing 614,400 bytes leaves "1500000000 614400 4242".
        const QByteArray line = QByteArray::number(ns) + ' ' + QByteArray::number(qlonglong(taken)) + ' ' +
                                QByteArray::number(qlonglong(::getpid())) + '\n';
        // O_APPEND puts each line at the end, whichever process writes it.
        UniqueFd log(::open(QFile::encodeName(m_node.path("frames")).constData(),
                            O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
        if (!log.isValid() || !writeAll(log.get(), line))
            return -EIO;
        // The latest frame, once the test has taken the one before.
        if (!QFileInfo::exists(m_node.path("frame")))
            writeFileAtomically(m_node.path("frame"),
                                QByteArray(static_cast<const char*>(data), qsizetype(taken)));
        return taken;
    }

    int visibleOpeners() const override
    {
        return m_node.transact([&](Device& d, Driver&) {
            // A set, so that a program with several opens counts once; this matches the kernel
            // device, which also leaves out its own process.
            std::set<qint64> processes;
            for (const Opener& o : d.openers)
                if (o.pid != ::getpid() && !o.unseen)
                    processes.insert(o.pid);
            return int(processes.size());
        });
    }

private:
    StandInDevice(const QString& dir, Release release) : m_node(dir, release) {}

    // Runs fn on this device's own record within a transaction; the reference is good only until
    // fn returns. The result type is spelled out because the two returns differ for write(): EBADF
    // is an int, the driver's answer a long.
    template <typename Fn>
    auto withOpener(Fn fn)
        -> decltype(fn(std::declval<Device&>(), std::declval<Driver&>(), std::declval<Opener&>()))
    {
        return m_node.transact([&](Device& d, Driver& driver) -> decltype(fn(d, driver, d.openers.front())) {
            const auto it = std::find_if(d.openers.begin(), d.openers.end(),
                                         [&](const Opener& o) { return o.id == m_id; });
            if (it == d.openers.end())
                return -EBADF;
            return fn(d, driver, *it);
        });
    }

    int queryCapabilities(v4l2_capability& cap) const
    {
        cap = {};
        QByteArray driverName = readSmall(m_node.path("driver"));
        if (driverName.isEmpty())
            driverName = "v4l2 loopback";
        const QByteArray card = cardLabel(m_node.dir());
        // One byte less than the field is copied into a structure just cleared, so the text ends
        // with a zero: of a longer card name, the first 31 characters remain.
        std::strncpy(reinterpret_cast<char*>(cap.driver), driverName.constData(), sizeof cap.driver - 1);
        std::strncpy(reinterpret_cast<char*>(cap.card), card.constData(), sizeof cap.card - 1);
        const QByteArray bus =
            "platform:v4l2loopback-" + QFileInfo(m_node.dir()).fileName().mid(5).toLatin1();
        std::strncpy(reinterpret_cast<char*>(cap.bus_info), bus.constData(), sizeof cap.bus_info - 1);
        return m_node.transact([&](Device& d, Driver&) {
            // exclusive_caps=1: capture only while ready for capture, output only while ready for it.
            quint32 caps = V4L2_CAP_STREAMING | V4L2_CAP_READWRITE;
            // Both can be set at once, on 0.13 after a writer closed without STREAMOFF while
            // others hold the node, and neither when a 0.12 writer closed without ever starting
            // its stream.
            if (d.readyForCapture)
                caps |= V4L2_CAP_VIDEO_CAPTURE;
            if (d.readyForOutput)
                caps |= V4L2_CAP_VIDEO_OUTPUT;
            cap.device_caps = caps;
            cap.capabilities = caps | V4L2_CAP_DEVICE_CAPS;
            return 0;
        });
    }

    Node m_node;
    QString m_id;
    UniqueFd m_life;
    UniqueFd m_held;
};

} // namespace

QStringList V4l2StandIn::nodes() const
{
    // Only folders named video* count, which leaves out the sys folder that sysfsOf() makes beside
    // them.
    QStringList nodes =
        QDir(m_folder).entryList({QStringLiteral("video*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    std::sort(nodes.begin(), nodes.end(),
              [](const QString& a, const QString& b) { return a.mid(5).toInt() < b.mid(5).toInt(); });
    for (QString& node : nodes)
        node.prepend(m_folder + u'/');
    return nodes;
}

V4l2StandIn::Release V4l2StandIn::release() const
{
    // Read at each call. 0.14 and 0.15 share one set of rules, and a missing file or any other
    // version means 0.12.
    const QByteArray version = readSmall(m_folder + QStringLiteral("/version"));
    if (version.startsWith("0.13"))
        return Release::v0_13;
    if (version.startsWith("0.14") || version.startsWith("0.15"))
        return Release::v0_15;
    return Release::v0_12;
}

std::unique_ptr<V4l2Device> V4l2StandIn::openNode(const QString& node, bool unseen, bool readOnly,
                                                  int* error) const
{
    if (!QFileInfo(node).isDir() ||
        QFileInfo(node).absolutePath() != QFileInfo(m_folder).absoluteFilePath()) {
        if (error)
            *error = ENOENT;
        return nullptr;
    }
    return StandInDevice::open(node, release(), unseen, readOnly, error);
}

std::unique_ptr<V4l2Device> V4l2StandIn::open(const QString& node, int* error) const
{
    return openNode(node, false, false, error);
}

std::unique_ptr<V4l2Device> V4l2StandIn::openToCount(const QString& node, int* error) const
{
    // Takes up an opener like any open; only the descriptor held for the OpenerWatch is read-only,
    // which changes the kind of its close.
    return openNode(node, false, true, error);
}

std::unique_ptr<V4l2Device> V4l2StandIn::openUnseen(const QString& node, int* error) const
{
    // Counts against max_openers and shows in an OpenerWatch, but not in visibleOpeners().
    return openNode(node, true, false, error);
}

bool V4l2StandIn::loopbackModuleLoaded() const
{
    return true;
}

QString V4l2StandIn::moduleVersion() const
{
    // 0.12 has no version in /sys/module.
    return release() == Release::v0_12
               ? QString()
               : QString::fromLatin1(readSmall(m_folder + QStringLiteral("/version")));
}

QString V4l2StandIn::sysfsDevice(const QString& node) const
{
    // The same test as in openNode(): without it sysfsOf() would create a sys folder beside
    // whatever path it is given.
    if (!QFileInfo(node).isDir() || QFileInfo(node).absolutePath() != QFileInfo(m_folder).absoluteFilePath())
        return {};
    return sysfsOf(node);
}

QString V4l2StandIn::openerWatchPath(const QString& node) const
{
    // Created with the node's first opener; watched before that it would not exist yet.
    const QString held = node + QStringLiteral("/node");
    // inotify can watch only what exists, and it follows the file rather than the name. Later
    // opens use O_CREAT, which keeps an existing file, so a watch set up now goes on seeing them.
    if (!QFileInfo::exists(held))
        QFile(held).open(QIODevice::WriteOnly);
    return held;
}

} // namespace platform
