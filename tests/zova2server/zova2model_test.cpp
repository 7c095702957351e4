/*
 * Tests for the model flags derived from the model name. Before init() the static accessors ignore
 * a name and report nothing. After init() the M-Bus, WLAN, BACnet and ZOVA2 flags follow whichever
 * name was set last.
 */
#include "core/zova2model.h"

#include <gtest/gtest.h>

namespace {

// One model name with the four flags it is expected to yield.
struct ModelCase {
    const char *name;
    bool hasMBus;
    bool hasWlan;
    bool hasBacnet;
    bool isZova2Model;
};

TEST(ZOVA2ModelTest, WithoutRecordEverythingIsEmpty)
{
    // This depends on running before FlagsFollowTheName, whose init() creates the instance for the
    // rest of the program.
    ASSERT_EQ(ZOVA2Model::instance(), nullptr) << "must run before any init()";
    ZOVA2Model::setModelName(QStringLiteral("ZOVA2-M"));
    EXPECT_EQ(ZOVA2Model::getModelName(), QString());
    EXPECT_FALSE(ZOVA2Model::hasMBus());
}

TEST(ZOVA2ModelTest, FlagsFollowTheName)
{
    // The table pins case-sensitive matching: "zova2-m" yields nothing. It also shows that
    // "xZOVA2-M" keeps M-Bus but is not a ZOVA2 model.
    const ModelCase cases[] = {
        {"", false, false, false, false},
        {"ZOVA2", false, false, false, true},
        {"ZOVA2-BM", false, false, true, true},
        {"ZOVA2-M", true, false, false, true},
        {"ZOVA2-M-BM", true, false, true, true},
        {"ZOVA2-MW", true, true, false, true},
        {"ZOVA2-MW-BM", true, true, true, true},
        {"ZOVA2-W", false, true, false, true},
        {"ZOVA2-W-BM", false, true, true, true},
        {"RIMO unit+ V2", true, false, true, false},
        {"zova2-m", false, false, false, false},
        {"xZOVA2-M", true, false, false, false},
    };
    // A single init() suffices; later names are swapped in with setModelName, and each must be
    // echoed back unchanged.
    ASSERT_TRUE(ZOVA2Model::init(QStringLiteral("ZOVA2-MW-BM")));
    for (const ModelCase &c : cases) {
        SCOPED_TRACE(c.name);
        ZOVA2Model::setModelName(QString::fromUtf8(c.name));
        EXPECT_EQ(ZOVA2Model::getModelName(), QString::fromUtf8(c.name));
        EXPECT_EQ(ZOVA2Model::hasMBus(), c.hasMBus);
        EXPECT_EQ(ZOVA2Model::hasWlan(), c.hasWlan);
        EXPECT_EQ(ZOVA2Model::hasBacnet(), c.hasBacnet);
        EXPECT_EQ(ZOVA2Model::isZova2Model(), c.isZova2Model);
    }
}

} // namespace
