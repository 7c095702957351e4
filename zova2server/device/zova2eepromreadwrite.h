#ifndef ZOVA2EEPROMREADWRITE_H
#define ZOVA2EEPROMREADWRITE_H

#include "core/logable.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

/*
 * The device identity (serial number, model name, MAC address) kept as one compact JSON line in
 * the board's I2C EEPROM. The effective identity is what the EEPROM holds laid over built-in
 * defaults. No lock of its own: one thread at a time uses it.
 */
class ZOVA2EepromReadWrite : public QObject, public Logable
{
    Q_OBJECT

public:
    /* Defaults: mac "00:00:00:00:00:00", serial "00000000" and the given model name. Reads nothing. */
    explicit ZOVA2EepromReadWrite(const QString &defaultModel);

    /*
     * Reads the first line of the EEPROM (at most 1024 bytes) and lays the JSON object's keys over
     * the identity. False, with an error logged and the identity unchanged, when the file is
     * missing, does not open or holds no JSON.
     */
    bool readEeprom();

    QString getSerial() const;
    QString getModel() const;
    QString getMacAddr() const;

    /*
     * Writes the model, serial and MAC texts, without a line end, to zova2_model.info,
     * zova2_serial.info and zova2_mac.info in /var/etc/info/ (created when missing). A file that
     * does not open is skipped; nothing is logged.
     */
    void writeInfoFiles() const;

private:
    bool readFromEepromFile();

    QVariantMap m_identity;
};

#endif // ZOVA2EEPROMREADWRITE_H
