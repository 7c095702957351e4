#ifndef ZOVA2EEPROMREADWRITE_H
#define ZOVA2EEPROMREADWRITE_H

#include "core/logable.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

/*
 * The device identity (serial number, model name, MAC and WLAN MAC address) kept as one compact
 * JSON line at the start of the board's I2C EEPROM. Two maps: what the EEPROM holds (and the next
 * write stores), and the effective identity, which is that content laid over built-in defaults.
 * No lock of its own: one thread at a time uses it.
 */
class ZOVA2EepromReadWrite : public QObject, public Logable
{
    Q_OBJECT

public:
    /* Defaults: mac "00:00:00:00:00:00", serial "00000000" and the given model name. Reads nothing. */
    explicit ZOVA2EepromReadWrite(const QString &defaultModel);

    /*
     * Reads the first line of the EEPROM (at most 1024 bytes): a JSON object replaces the EEPROM
     * content and its keys are laid over the identity; valid JSON that is no object counts as an
     * empty object. False, with an error logged and both maps unchanged, when the file is missing,
     * does not open or holds no JSON.
     */
    bool readEeprom();
    /*
     * Writes the EEPROM content as one compact JSON line with a line end at offset 0. False, with
     * an error logged, when the file is missing or does not open, or when the line would be longer
     * than the 1024 bytes a read takes in (then nothing is written).
     */
    bool writeToEepromFile();
    /*
     * Reads the EEPROM first (whatever the result), then overwrites (last line length + 1) x 2
     * bytes from offset 0 with 0xFF. On success the EEPROM content in memory is emptied too, so
     * that a later write does not bring the cleared keys back; the identity stays as it was. False,
     * with an error logged, when the file is missing or does not open.
     */
    bool clearEeprom();

    /*
     * The setters return whether the value was accepted; an accepted value is stored unchanged in
     * both maps (not yet in the EEPROM), a refused one is logged and changes nothing.
     * Serial: exactly eight decimal digits. Model: one of the known model names, "" included.
     * MAC addresses: the whole text is one address of six lower-case hex pairs joined by ':' or '-'.
     */
    bool setSerial(const QString &serial);
    bool setModel(const QString &model);
    bool setMacAddr(const QString &mac);
    bool setWLanMacAddr(const QString &mac);

    QString getSerial() const;
    QString getModel() const;
    QString getMacAddr() const;
    /* "NOT_SET" while the identity has no WLAN MAC address. */
    QString getWLanMacAddr() const;

    /*
     * Writes the model, serial and MAC texts, without a line end, to zova2_model.info,
     * zova2_serial.info and zova2_mac.info in /var/etc/info/ (created when missing). A file that
     * does not open is skipped; nothing is logged.
     */
    void writeInfoFiles() const;

private:
    bool readFromEepromFile();
    /* Stores an accepted value under key in both maps. */
    void take(const QString &key, const QString &value);

    QVariantMap m_eepromContent;
    QVariantMap m_identity;
    QStringList m_modelNames;
    qint32 m_lastReadLength = 0;
};

#endif // ZOVA2EEPROMREADWRITE_H
