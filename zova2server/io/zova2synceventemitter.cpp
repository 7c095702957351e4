/*
 * Keeps the four sync-pulse settings (enabled, digital-input index, edge type, raster), loads them
 * from the settings database, and writes back each accepted change. It reports the effective
 * raster by sigSynchroConfigChange and fires sigSynchroEvent on the chosen edge of the chosen
 * input. setSettingsDatabase and setDiCount must come before loadSettings: without a database
 * every attribute reads as 0, and with a count of 0 no index other than 0 survives loading. The
 * web interface reads and changes the settings through one separator-joined text.
 */
#include "zova2synceventemitter.h"

#include "core/zova2_db_zovamx.h"

#include <QMetaType>
#include <QStringList>

namespace {
const QString kSep = QStringLiteral("®");
const QString kKeyEnabled = QStringLiteral("sync_pulse_enabled");
const QString kKeyDiIndex = QStringLiteral("sync_pulse_di_idx");
const QString kKeyEdgeType = QStringLiteral("sync_pulse_edge_type");
const QString kKeyRaster = QStringLiteral("sync_pulse_raster");
constexpr int kGuiFieldCount = 7; // put, syncp, attrs and the four attributes
constexpr int kRisingEdge = 1;
constexpr int kFallingEdge = 0;
// Rasters beyond 11 (15 minutes doubled eleven times, about three weeks) have no use.
constexpr int kLowestRaster = ZOVA2SyncEventEmitter::SYNCHRO_PULSE_OFF;
constexpr int kHighestRaster = 11;

bool acceptsEdgeType(int edgeType)
{
    return edgeType == kRisingEdge || edgeType == kFallingEdge;
}

bool acceptsRaster(int raster)
{
    return raster >= kLowestRaster && raster <= kHighestRaster;
}
} // namespace

ZOVA2SyncEventEmitter::ZOVA2SyncEventEmitter()
    : Logable(QStringLiteral("zova2"), QStringLiteral("SyncEventEmitter"))
{
    qRegisterMetaType<ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER>(
        "ZOVA2SyncEventEmitter::SYNCHRO_PULSE_RASTER");
}

void ZOVA2SyncEventEmitter::setSettingsDatabase(ZOVA2_DB_ZOVAMX *settingsDb)
{
    m_settingsDb = settingsDb;
}

void ZOVA2SyncEventEmitter::setDiCount(int count)
{
    m_diCount = count;
}

bool ZOVA2SyncEventEmitter::acceptsDiIndex(int diIndex) const
{
    // Valid indices run from 0 to m_diCount - 1, so with a count of 8 they are 0 to 7.
    return diIndex >= 0 && diIndex < m_diCount;
}

int ZOVA2SyncEventEmitter::readAttribute(const QString &key) const
{
    return m_settingsDb ? m_settingsDb->getSyncPulseAttribByKeyword(key) : 0;
}

/* A stored value that the setters would refuse counts as unreadable, so as 0. */
int ZOVA2SyncEventEmitter::refusedAttribute(const QString &key, int value)
{
    logError(QStringLiteral("ZOVA2SyncEventEmitter::loadSettings : %1 = %2 is out of range, 0 is used")
                 .arg(key)
                 .arg(value));
    return 0;
}

void ZOVA2SyncEventEmitter::loadSettings()
{
    m_enabled = readAttribute(kKeyEnabled);
    const int diIndex = readAttribute(kKeyDiIndex);
    // Index 0 is kept even when acceptsDiIndex refuses it, for instance while the count is still
    // 0. Any other refused index is replaced by 0 and logged.
    m_diIndex = diIndex == 0 || acceptsDiIndex(diIndex) ? diIndex : refusedAttribute(kKeyDiIndex, diIndex);
    const int edgeType = readAttribute(kKeyEdgeType);
    m_edgeType = acceptsEdgeType(edgeType) ? edgeType : refusedAttribute(kKeyEdgeType, edgeType);
    const int raster = readAttribute(kKeyRaster);
    m_raster = acceptsRaster(raster) ? raster : refusedAttribute(kKeyRaster, raster);
    // Listeners learn the loaded raster at once, with OFF sent in its place while disabled.
    announceRaster();
}

int ZOVA2SyncEventEmitter::isEnabled() const
{
    return m_enabled;
}

int ZOVA2SyncEventEmitter::getDiIndex() const
{
    return m_diIndex;
}

int ZOVA2SyncEventEmitter::getEdgeType() const
{
    return m_edgeType;
}

int ZOVA2SyncEventEmitter::getRaster() const
{
    return m_raster;
}

void ZOVA2SyncEventEmitter::setEnabled(int enabled)
{
    // Nothing is written when the value is unchanged, so repeated GUI commands do not touch the
    // database.
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    storeAttribute(kKeyEnabled, enabled);
}

void ZOVA2SyncEventEmitter::setDiIndex(int diIndex)
{
    if (diIndex == m_diIndex || !acceptsDiIndex(diIndex))
        return;
    m_diIndex = diIndex;
    storeAttribute(kKeyDiIndex, diIndex);
}

void ZOVA2SyncEventEmitter::setEdgeType(int edgeType)
{
    if (edgeType == m_edgeType || !acceptsEdgeType(edgeType))
        return;
    m_edgeType = edgeType;
    storeAttribute(kKeyEdgeType, edgeType);
}

void ZOVA2SyncEventEmitter::setRaster(int raster)
{
    if (raster == m_raster || !acceptsRaster(raster))
        return;
    m_raster = raster;
    storeAttribute(kKeyRaster, raster);
}

/* The field keeps its new value even when the write fails: the detector works on, only a restart
 * would bring the old value back. */
void ZOVA2SyncEventEmitter::storeAttribute(const QString &key, int value)
{
    // Without a database the check fails and the attempt is logged as a failed write.
    if (m_settingsDb && m_settingsDb->setSyncPulseAttribByKeyword(key, QString::number(value)))
        return;
    logError(QStringLiteral("ZOVA2SyncEventEmitter : writing %1 = %2 to the settings database failed")
                 .arg(key)
                 .arg(value));
}

void ZOVA2SyncEventEmitter::announceRaster()
{
    emit sigSynchroConfigChange(SYNCHRO_PULSE_RASTER(m_enabled != 0 ? m_raster : int(SYNCHRO_PULSE_OFF)));
}

QString ZOVA2SyncEventEmitter::getAttributesText() const
{
    return QStringLiteral("syncp®attrs®") +
           QStringList{QString::number(m_enabled), QString::number(m_diIndex), QString::number(m_edgeType),
                       QString::number(m_raster)}
               .join(kSep);
}

/* Numbers are read as the web interface sends them: a field that is not one reads as 0. */
QString ZOVA2SyncEventEmitter::setAttributesFromGui(const QString &gui_cmd)
{
    // For example, "put®syncp®attrs®1®3®1®5" splits into 7 fields, giving enabled 1, index 3, edge
    // 1 and raster 5. Any other field count is ignored and answered with an empty string.
    const QStringList fields = gui_cmd.split(kSep);
    if (fields.size() != kGuiFieldCount)
        return QString();
    setEnabled(fields.at(3).toInt());
    setDiIndex(fields.at(4).toInt());
    setEdgeType(fields.at(5).toInt());
    setRaster(fields.at(6).toInt());
    // The answer is built after the setters, so a refused value shows up as the one that was kept.
    const QString answer = getAttributesText();
    // The raster is announced even when nothing changed.
    announceRaster();
    return answer;
}

void ZOVA2SyncEventEmitter::onDIValueChanged(int pin_index, int new_value)
{
    logDebug(QStringLiteral("ZOVA2SyncEventEmitter::onDIValueChanged: index:%1, new value:%2")
                 .arg(pin_index)
                 .arg(new_value));
    // Only positive values of m_enabled arm the detector, while announceRaster treats any non-zero
    // value as enabled. Values of other inputs and repeats of the last value are ignored.
    if (m_enabled <= 0 || pin_index != m_diIndex || new_value == m_lastValue)
        return;
    // The direction comes from comparing the values numerically. For example, going from 0 to 1 is
    // rising and emits when the edge type is 1.
    const bool rising = new_value > m_lastValue;
    // m_lastValue is updated on every change of the input, even when the edge does not match, so
    // the next edge is judged against the actual last value.
    m_lastValue = new_value;
    if ((rising && m_edgeType == kRisingEdge) || (!rising && m_edgeType == kFallingEdge))
        emit sigSynchroEvent();
}
