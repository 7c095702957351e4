#ifndef ZOVA2SQLITESTATEMENT_H
#define ZOVA2SQLITESTATEMENT_H

#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <array>
#include <memory>
#include <string>

class QSqlDatabase;
struct sqlite3;
struct sqlite3_stmt;

/*
 * One INSERT compiled once on an open connection and run once per row with fresh values, or one
 * SELECT whose rows are read in turn.
 *
 * Qt's binding layer costs about as much per row as SQLite's own INSERT, so the statement is
 * compiled on the connection's native SQLite handle when the Qt driver runs on the same SQLite
 * library as this program (checked once by the library's source id). A driver with a SQLite of its
 * own is driven through a prepared QSqlQuery instead; both store the same bytes.
 *
 * Every value to store is bound as SQL text, just as a quoted literal in a statement text would be: the
 * column affinity decides the stored type in both cases ('17' is stored as the integer 17 in an
 * INTEGER column and as text in a TEXT column), and a null QString is stored as empty text.
 *
 * Finalize (or destroy) the statement before its connection is closed. One thread only.
 */
class ZOVA2SqliteStatement
{
public:
    enum class Binding { Automatic, Qt };

    explicit ZOVA2SqliteStatement(Binding binding = Binding::Automatic);
    ~ZOVA2SqliteStatement();
    ZOVA2SqliteStatement(const ZOVA2SqliteStatement &) = delete;
    ZOVA2SqliteStatement &operator=(const ZOVA2SqliteStatement &) = delete;

    /* Compiles sql ("?" placeholders) on the open connection; false with error() on failure. */
    [[nodiscard]] bool prepare(const QSqlDatabase &db, const QString &sql);
    /*
     * Binds placeholder index (1-based); the text must stay alive until run() has returned. False,
     * and nothing bound, for a text with a NUL character: a quoted literal ends there.
     */
    [[nodiscard]] bool bindText(int index, const QString &text);
    /* Binds placeholder index to the number written in unsigned decimal, as text. */
    void bindNumber(int index, quint64 number);
    /* Binds placeholder index to an integer, as the Qt driver binds a number (for a key to look up
     * rather than a value to store). */
    void bindInteger(int index, qint64 number);
    /* Runs the statement once and makes it ready for the next values; false with error(). */
    bool run();
    /* Steps a SELECT to its next row: Row, Done after the last, Failed with error(). */
    enum class Step { Row, Done, Failed };
    Step nextRow();
    /* The column (from 0) of the current row when it holds an integer; false for any other value. */
    bool integerColumn(int column, qint64 *value) const;
    /*
     * The column (from 0) of the current row as the Qt driver gives it: an integer as qint64, a real
     * as double, a text as QString, a blob as QByteArray, NULL as a null QString.
     */
    QVariant value(int column) const;
    /* value(column).toString(), toUInt() and toInt(), and whether the column is NULL; the usual
     * values (texts, integers in range) are read without a QVariant. */
    QString text(int column) const;
    uint unsignedNumber(int column) const;
    int number(int column) const;
    bool isNull(int column) const;
    /* The row id of the row the last successful run() inserted. */
    qint64 lastInsertId() const;
    /* As the Qt driver reports it: a failed run is of the connection type, with SQLite's code. */
    QSqlError error() const { return m_error; }
    /* Releases the compiled statement; prepare() may be called again. */
    void finalize();
    /* True when this statement binds on the native handle. */
    bool isNative() const { return m_statement != nullptr; }

private:
    static constexpr int kSlots = 8;

    bool prepareNative(sqlite3 *handle, const QString &sql);
    enum class Ascii { Bound, HasNul, NotAscii };
    Ascii bindAscii(int index, const QString &text);
    void setNativeError(const QString &driverText, QSqlError::ErrorType type);
    /* The native row's integer column when it holds one; false for any other value. */
    bool nativeInteger(int column, qint64 *value) const;
    /* The native row's text column in UTF-16, as the Qt driver reads it. */
    QString nativeText16(int column) const;

    Binding m_binding = Binding::Automatic;
    sqlite3 *m_handle = nullptr;
    sqlite3_stmt *m_statement = nullptr;
    std::unique_ptr<QSqlQuery> m_query;
    bool m_selecting = false; // the Qt query of a SELECT has been executed
    QSqlError m_error;
    // UTF-8 values of the first placeholders, bound from here without a copy.
    std::array<std::string, kSlots> m_utf8;
};

#endif // ZOVA2SQLITESTATEMENT_H
