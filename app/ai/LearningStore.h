#pragma once

#include "core/Clock.h"
#include "core/SerialQueue.h"

#include <QMap>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

struct sqlite3;

struct LearnedExemplar
{
    QString artifactText;
    QString createdAt;
};

struct LearnedCorrection
{
    QString before;
    QString after;
    QString createdAt;
};

// What the user's reactions taught, on this machine only: exemplars (accepted texts) and
// correction pairs, in "learning.sqlite" under Application Support. One connection, used only
// on the store's serial queue. Writes are queued; reads wait for what was queued before them.
class LearningStore : public std::enable_shared_from_this<LearningStore>
{
public:
    static LearningStore& shared();
    // A store on its own file (tests); opened and migrated before it is returned.
    static std::shared_ptr<LearningStore> open(const QString& path,
                                               platform::Clock& clock = platform::Clock::system());
    ~LearningStore();

    void recordExemplar(const QString& feature, const std::optional<QString>& promptVersion,
                        const std::optional<QString>& contextHash, const QString& artifactText);
    void recordCorrection(const QString& feature, const std::optional<QString>& promptVersion,
                          const std::optional<QString>& contextHash, const QString& before,
                          const QString& after);

    std::vector<LearnedExemplar> recentExemplars(const QString& feature, int limit);
    std::vector<LearnedCorrection> recentCorrections(const QString& feature, int limit);
    std::vector<std::pair<qint64, LearnedExemplar>> allExemplars(int limit);
    std::vector<std::pair<qint64, LearnedCorrection>> allCorrections(int limit);
    void deleteExemplar(qint64 id);
    void deleteCorrection(qint64 id);
    void wipeAll();
    QMap<QString, qint64> countSummary();

    bool isOpen();
    QString path() const { return m_path; }

    static QString storageDirDisplayPath(); // the file's full path; creates nothing
    static const QStringList tables;
    static constexpr int targetSchemaVersion = 1;

private:
    LearningStore(QString path, platform::Clock& clock);
    void openDatabase();
    void runMigrations();
    bool isDamaged(QString* why);
    bool schemaMatches(QString* why);
    // Closes the database, keeps its file aside whole and opens a new one in its place.
    bool setAside(const QString& why);
    bool exec(const QString& sql);
    void insert(const QString& table, const std::vector<std::pair<QString, std::optional<QString>>>& columns);
    template <typename F> auto onQueue(F&& work);

    QString m_path;
    platform::Clock& m_clock;
    platform::SerialQueue m_queue;
    sqlite3* m_db = nullptr;
};
