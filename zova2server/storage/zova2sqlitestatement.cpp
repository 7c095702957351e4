/*
 * Runs one prepared statement in one of two ways. It uses SQLite's C interface when the Qt
 * connection's driver exposes a handle of the very SQLite library linked here; otherwise it uses a
 * forward-only QSqlQuery. Every method checks which path prepare() chose (m_query set, or
 * m_statement compiled) and does the matching work. Values are bound as text, and short ASCII
 * texts come from per-placeholder UTF-8 buffers the object owns. Results read back as the Qt
 * driver would give them, with direct reads for integers and ASCII text, and native failures
 * become a QSqlError carrying SQLite's message and extended code.
 */
#include "zova2sqlitestatement.h"

#include <sqlite3.h>

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QVariant>

#include <algorithm>
#include <charconv>
#include <limits>

namespace {
// The driver texts given to native errors: one for a failed step, one for a failed compile.
const QString kFetchError = QStringLiteral("Unable to fetch row");
const QString kPrepareError = QStringLiteral("Unable to execute statement");

/*
 * The native handle of an open connection, or null when the driver does not run on the SQLite
 * library this program links: a handle of another SQLite copy must not reach these functions. The
 * driver is loaded once per process, so the first answer holds for every connection.
 */
sqlite3 *nativeHandle(const QSqlDatabase &db)
{
    // A driver without a handle, or whose handle is not of type sqlite3*, sends the statement down
    // the QSqlQuery path.
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    // Computed on the first call only, with that call's connection. If this query fails, the
    // answer stays false for the whole process and every statement then uses QSqlQuery.
    static const bool sameLibrary = [&db] {
        QSqlQuery query(db);
        return query.exec(QStringLiteral("SELECT sqlite_source_id()")) && query.next() &&
               query.value(0).toString() == QLatin1String(sqlite3_sourceid());
    }();
    // The variant holds the sqlite3 pointer itself, so its data is read as a pointer to that
    // pointer.
    return sameLibrary ? *static_cast<sqlite3 *const *>(handle.constData()) : nullptr;
}
} // namespace

ZOVA2SqliteStatement::ZOVA2SqliteStatement(Binding binding) : m_binding(binding) {}

ZOVA2SqliteStatement::~ZOVA2SqliteStatement()
{
    finalize();
}

bool ZOVA2SqliteStatement::prepare(const QSqlDatabase &db, const QString &sql)
{
    // Finalizing first lets the same object be prepared again, releasing any earlier compiled
    // statement or query.
    finalize();
    m_error = QSqlError();
    if (!db.isOpen()) {
        m_error = QSqlError(QStringLiteral("Driver not loaded"), QString(), QSqlError::ConnectionError);
        return false;
    }
    // Binding::Qt skips the native handle even when it would match.
    sqlite3 *handle = m_binding == Binding::Automatic ? nativeHandle(db) : nullptr;
    if (handle)
        return prepareNative(handle, sql);
    m_query = std::make_unique<QSqlQuery>(db);
    m_query->setForwardOnly(true);
    if (m_query->prepare(sql))
        return true;
    m_error = m_query->lastError();
    // A failed prepare keeps no half-made query, so neither path is left set.
    m_query.reset();
    return false;
}

bool ZOVA2SqliteStatement::prepareNative(sqlite3 *handle, const QString &sql)
{
    // Stored before compiling so that setNativeError() can read this connection's message when
    // compilation fails.
    m_handle = handle;
    const QByteArray text = sql.toUtf8();
    // Passing the byte length spares SQLite from scanning for the end of the text.
    if (sqlite3_prepare_v2(handle, text.constData(), text.size(), &m_statement, nullptr) == SQLITE_OK)
        return true;
    setNativeError(kPrepareError, QSqlError::StatementError);
    finalize();
    return false;
}

bool ZOVA2SqliteStatement::bindText(int index, const QString &text)
{
    if (m_query) {
        // A NUL is refused on this path too, so both paths reject the same texts.
        if (text.contains(QChar()))
            return false;
        // Qt would bind a null QString as NULL; the quoted literal it replaces was ''.
        m_query->bindValue(index - 1, text.isNull() ? QStringLiteral("") : text);
        return true;
    }
    // ASCII texts bind as UTF-8 from a slot. NotAscii (a non-ASCII text, or an index with no slot)
    // falls through to UTF-16, while HasNul fails.
    const Ascii ascii = bindAscii(index, text);
    if (ascii != Ascii::NotAscii)
        return ascii == Ascii::Bound;
    if (text.contains(QChar()))
        return false;
    // SQLITE_STATIC binds the QString's own UTF-16 buffer without a copy, which is why the text
    // must outlive run(). The length is in bytes, two per QChar.
    sqlite3_bind_text16(m_statement, index, text.constData(), text.size() * static_cast<int>(sizeof(QChar)),
                        SQLITE_STATIC);
    return true;
}

/*
 * SQLite converts a UTF-16 value with an allocation under its global memory lock; most values
 * (times, flags, numbers) are ASCII, whose UTF-16 and UTF-8 forms hold the same characters.
 */
ZOVA2SqliteStatement::Ascii ZOVA2SqliteStatement::bindAscii(int index, const QString &text)
{
    // Only indexes 1 to 8 have a slot; any other index uses the UTF-16 binding.
    if (index < 1 || index > kSlots)
        return Ascii::NotAscii;
    std::string &slot = m_utf8[static_cast<size_t>(index - 1)];
    const auto size = static_cast<size_t>(text.size());
    // A std::string keeps its capacity when resized, so once a slot has grown to the longest value
    // it binds later rows without new allocations.
    slot.resize(size);
    // Narrowed and checked in passes without branches, which the compiler runs on whole vectors.
    const auto *codes = reinterpret_cast<const ushort *>(text.constData());
    char *narrow = &slot[0];
    ushort high = 0;
    ushort low = 0xFFFF;
    // high gathers every set bit and low keeps the smallest code. For "a" followed by U+00E9, high
    // is 0x61 | 0xE9 = 0xE9, which is at least 0x80, so the text is not ASCII; any NUL makes low
    // 0.
    for (size_t i = 0; i < size; ++i) {
        high |= codes[i];
        low = std::min(low, codes[i]);
        // Narrowing keeps only the low byte, which is the character itself once high shows that
        // every code is below 0x80.
        narrow[i] = static_cast<char>(codes[i]);
    }
    if (high >= 0x80)
        return Ascii::NotAscii;
    // A NUL in an ASCII text is reported apart so that bindText() fails at once instead of trying
    // UTF-16.
    if (low == 0)
        return Ascii::HasNul;
    // A null QString gives an empty slot, bound as empty text like the literal ''.
    sqlite3_bind_text(m_statement, index, slot.data(), static_cast<int>(slot.size()), SQLITE_STATIC);
    return Ascii::Bound;
}

void ZOVA2SqliteStatement::bindNumber(int index, quint64 number)
{
    if (m_query) {
        // Written as decimal text, so the Qt path stores what the native path stores.
        m_query->bindValue(index - 1, QString::number(number));
        return;
    }
    // 24 bytes hold the 20 digits of the largest quint64, 18446744073709551615, so to_chars cannot
    // run out of room.
    std::array<char, 24> digits{};
    const std::to_chars_result end = std::to_chars(digits.data(), digits.data() + digits.size(), number);
    const auto length = static_cast<size_t>(end.ptr - digits.data());
    // An index with no slot lets SQLite copy the digits (SQLITE_TRANSIENT), since the local array
    // dies on return.
    if (index < 1 || index > kSlots) {
        sqlite3_bind_text(m_statement, index, digits.data(), static_cast<int>(length), SQLITE_TRANSIENT);
        return;
    }
    std::string &slot = m_utf8[static_cast<size_t>(index - 1)];
    slot.assign(digits.data(), length);
    sqlite3_bind_text(m_statement, index, slot.data(), static_cast<int>(length), SQLITE_STATIC);
}

void ZOVA2SqliteStatement::bindInteger(int index, qint64 number)
{
    if (m_query) {
        // Unlike bindNumber(), this binds an integer value rather than its decimal text.
        m_query->bindValue(index - 1, number);
        return;
    }
    sqlite3_bind_int64(m_statement, index, number);
}

bool ZOVA2SqliteStatement::run()
{
    if (m_query) {
        if (m_query->exec())
            return true;
        m_error = m_query->lastError();
        return false;
    }
    const int result = sqlite3_step(m_statement);
    // A step that yields a row also counts as success. sqlite3_reset readies the statement for the
    // next run and keeps its bindings, so any value not bound again carries over to the next row.
    if (result == SQLITE_DONE || result == SQLITE_ROW) {
        sqlite3_reset(m_statement);
        return true;
    }
    // The error is taken before the reset, so the message and code belong to the failed step.
    setNativeError(kFetchError, QSqlError::ConnectionError);
    sqlite3_reset(m_statement);
    return false;
}

ZOVA2SqliteStatement::Step ZOVA2SqliteStatement::nextRow()
{
    if (m_query) {
        // The Qt query is executed on the first call only; later calls just move through its
        // results.
        if (!m_selecting && !m_query->exec()) {
            m_error = m_query->lastError();
            return Step::Failed;
        }
        m_selecting = true;
        if (m_query->next())
            return Step::Row;
        // A false next() means either the end or an error, and a valid lastError tells the two
        // apart.
        m_error = m_query->lastError();
        return m_error.isValid() ? Step::Failed : Step::Done;
    }
    const int result = sqlite3_step(m_statement);
    if (result == SQLITE_ROW)
        return Step::Row;
    if (result == SQLITE_DONE)
        return Step::Done;
    // Here a failed step is reported as a statement error, whereas run() reports a connection
    // error.
    setNativeError(kFetchError, QSqlError::StatementError);
    return Step::Failed;
}

bool ZOVA2SqliteStatement::integerColumn(int column, qint64 *value) const
{
    if (m_query) {
        const QVariant field = m_query->value(column);
        // Only Int and LongLong count: a text "17" or a real gives false rather than being
        // converted.
        if (field.type() != QVariant::LongLong && field.type() != QVariant::Int)
            return false;
        *value = field.toLongLong();
        return true;
    }
    return nativeInteger(column, value);
}

bool ZOVA2SqliteStatement::nativeInteger(int column, qint64 *value) const
{
    // The storage class is checked first because sqlite3_column_int64 would otherwise convert a
    // text or real value.
    if (sqlite3_column_type(m_statement, column) != SQLITE_INTEGER)
        return false;
    *value = sqlite3_column_int64(m_statement, column);
    return true;
}

/* The types the Qt driver makes of SQLite's storage classes, its reals at the default precision. */
QVariant ZOVA2SqliteStatement::value(int column) const
{
    if (m_query)
        return m_query->value(column);
    switch (sqlite3_column_type(m_statement, column)) {
    case SQLITE_INTEGER:
        return qint64(sqlite3_column_int64(m_statement, column));
    case SQLITE_FLOAT:
        return sqlite3_column_double(m_statement, column);
    case SQLITE_NULL:
        // A typed null of type String, matching the null QString the Qt path gives for NULL.
        return QVariant(QVariant::String);
    case SQLITE_BLOB:
        return QByteArray(static_cast<const char *>(sqlite3_column_blob(m_statement, column)),
                          sqlite3_column_bytes(m_statement, column));
    default:
        // SQLITE_TEXT values land here and are read as UTF-16.
        return nativeText16(column);
    }
}

QString ZOVA2SqliteStatement::nativeText16(int column) const
{
    // The byte count halved gives the number of QChars.
    return QString(reinterpret_cast<const QChar *>(sqlite3_column_text16(m_statement, column)),
                   sqlite3_column_bytes16(m_statement, column) / int(sizeof(QChar)));
}

/* An ASCII text is taken as SQLite holds it; any other is converted as the Qt driver converts it. */
QString ZOVA2SqliteStatement::text(int column) const
{
    // Only native TEXT values take the direct path; every other type goes through value() for the
    // driver's conversion.
    if (m_query || sqlite3_column_type(m_statement, column) != SQLITE_TEXT)
        return value(column).toString();
    const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
    const int size = sqlite3_column_bytes(m_statement, column);
    // Bytes all below 0x80 mean the UTF-8 is plain ASCII, which Latin-1 decoding reproduces
    // exactly; "W;A" is 3 bytes and becomes 3 QChars.
    if (std::all_of(bytes, bytes + size, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return QString::fromLatin1(bytes, size);
    return nativeText16(column);
}

uint ZOVA2SqliteStatement::unsignedNumber(int column) const
{
    qint64 integer = 0;
    // A native integer within uint range is returned directly. A negative value such as -1, a
    // value too large, or a non-integer goes through QVariant, as on the Qt path.
    if (!m_query && nativeInteger(column, &integer) && integer >= 0 &&
        integer <= std::numeric_limits<uint>::max())
        return uint(integer);
    return value(column).toUInt();
}

int ZOVA2SqliteStatement::number(int column) const
{
    qint64 integer = 0;
    if (!m_query && nativeInteger(column, &integer) && integer >= std::numeric_limits<int>::min() &&
        integer <= std::numeric_limits<int>::max())
        return int(integer);
    return value(column).toInt();
}

bool ZOVA2SqliteStatement::isNull(int column) const
{
    if (m_query)
        return m_query->isNull(column);
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

qint64 ZOVA2SqliteStatement::lastInsertId() const
{
    if (m_query)
        return m_query->lastInsertId().toLongLong();
    // With no native handle, as before any prepare, the result is 0.
    return m_handle ? sqlite3_last_insert_rowid(m_handle) : 0;
}

void ZOVA2SqliteStatement::finalize()
{
    // Both paths are cleared, so the object can be prepared again on either one.
    m_query.reset();
    m_selecting = false;
    if (m_statement)
        sqlite3_finalize(m_statement);
    m_statement = nullptr;
    m_handle = nullptr;
}

void ZOVA2SqliteStatement::setNativeError(const QString &driverText, QSqlError::ErrorType type)
{
    // m_handle is set for every native statement, so the message and extended code are that
    // connection's latest.
    m_error = QSqlError(driverText, QString::fromUtf8(sqlite3_errmsg(m_handle)), type,
                        QString::number(sqlite3_extended_errcode(m_handle)));
}
