/*
 * Keeps one record behind a static pointer. apply() stores a name and derives all four flags from
 * it under the record's lock; every static getter, and the setter, first checks that a record
 * exists.
 */
#include "zova2model.h"

#include <QMutexLocker>

namespace {
ZOVA2Model *s_instance = nullptr;
const QString kZova2 = QStringLiteral("ZOVA2");
const QString kRimo = QStringLiteral("RIMO");
} // namespace

bool ZOVA2Model::init(const QString &modelName)
{
    // A second init() replaces the record, and with it the name and the flags, by a new one.
    delete s_instance;
    s_instance = new ZOVA2Model;
    setModelName(modelName);
    return true;
}

ZOVA2Model *ZOVA2Model::instance()
{
    return s_instance;
}

void ZOVA2Model::apply(const QString &modelName)
{
    QMutexLocker locker(&m_lock);
    m_modelName = modelName;
    m_isZova2Model = modelName.startsWith(kZova2);
    // Removes every "ZOVA2" before the letter tests, and case matters. "ZOVA2-MW" leaves "-MW":
    // hasMBus and hasWlan true, hasBacnet false. "RIMO unit+ V2" sets hasMBus and hasBacnet and is
    // not a ZOVA2 model.
    const QString rest = QString(modelName).remove(kZova2);
    m_hasMBus = rest.contains(QLatin1String("-M")) || rest.contains(kRimo);
    m_hasWlan = rest.contains(QLatin1Char('W'));
    m_hasBacnet = rest.contains(QLatin1Char('B')) || rest.contains(kRimo);
}

void ZOVA2Model::setModelName(const QString &modelName)
{
    if (s_instance)
        s_instance->apply(modelName);
}

QString ZOVA2Model::getModelName()
{
    if (!s_instance)
        return QString();
    QMutexLocker locker(&s_instance->m_lock);
    return s_instance->m_modelName;
}

bool ZOVA2Model::hasWlan()
{
    if (!s_instance)
        return false;
    QMutexLocker locker(&s_instance->m_lock);
    return s_instance->m_hasWlan;
}

bool ZOVA2Model::hasMBus()
{
    if (!s_instance)
        return false;
    QMutexLocker locker(&s_instance->m_lock);
    return s_instance->m_hasMBus;
}

bool ZOVA2Model::hasBacnet()
{
    if (!s_instance)
        return false;
    QMutexLocker locker(&s_instance->m_lock);
    return s_instance->m_hasBacnet;
}

bool ZOVA2Model::isZova2Model()
{
    if (!s_instance)
        return false;
    QMutexLocker locker(&s_instance->m_lock);
    return s_instance->m_isZova2Model;
}
