#ifndef ZOVA2MODEL_H
#define ZOVA2MODEL_H

#include <QMutex>
#include <QString>

/*
 * Process-wide device-model record: the model name and the capability flags derived from it.
 * Every read and write takes the record's lock, so a reader sees a name and its flags together.
 * Without a record the getters give "" or false and the setter does nothing.
 */
class ZOVA2Model
{
public:
    /* Creates and publishes the record with the given name. Always true. */
    static bool init(const QString &modelName);
    static ZOVA2Model *instance();

    static void setModelName(const QString &modelName);
    static QString getModelName();
    static bool hasWlan();
    static bool hasMBus();
    static bool hasBacnet();
    static bool isZova2Model();

private:
    ZOVA2Model() = default;
    void apply(const QString &modelName);

    QString m_modelName;
    bool m_hasWlan = false;
    bool m_hasMBus = false;
    bool m_hasBacnet = false;
    bool m_isZova2Model = false;
    mutable QMutex m_lock;
};

#endif // ZOVA2MODEL_H
