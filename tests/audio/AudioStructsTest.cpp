// Effect structs in bus slots, in-process over the library on an offline
// device: what each placement and removal leaves in the mixer's effect table.
#include "tests/audio/AudioTestUtil.h"
#include "tests/vm/TestSupport.h"

#include "QBAL/src/AudioEmitters.h"

#include "audio/AudioBridge.h"
#include "audio/AudioHost.h"
#include "audio/AudioStructs.h"
#include "vm/Error.h"
#include "vm/GC.h"
#include "vm/Variable.h"

using namespace audiotest;

namespace {

ALCdevice_struct* MakeOffline() { return new ALCdevice_offline(AL_FORMAT_STEREO_FLOAT32, 48000); }

size_t Effects() { return QBAL_GetMixer() ? QBAL_GetMixer()->EffectCount() : 0; }

} // namespace

// Each placement of an EQ makes nine library effects (the EQ and its eight
// bands); replacing it in its slot frees all nine, so a game that re-assigns
// an EQ every step keeps the table flat. A plain effect beside it is freed
// alone, and the EQ's bands still follow their struct afterwards.
TEST(AudioEffectSlots, ReplacingAnEqFreesItsBands)
{
    GC_SetMainThread();
    vmtest::ObjectServices services;
    services.Install();
    Variable_BuiltIn_Init([] {}, nullptr);
    Variable_InitNameTables(0, 8);
    g_VariableNameTablesExist = true;
    InstallDefaults();
    QBAL_Quit();
    QBAL_SetOutputDeviceFactory(MakeOffline);
    Audio_Init();
    ASSERT_EQ(Audio_BridgeState(), 1);

    AudioBusStruct* bus = Audio_BusCreate();
    ASSERT_NE(bus, nullptr);
    AudioEffectStruct* eq = Audio_EffectStructCreate(10, nullptr);
    AudioEffectStruct* reverb = Audio_EffectStructCreate(5, nullptr);
    ASSERT_NE(eq, nullptr);
    ASSERT_NE(reverb, nullptr);
    const size_t before = Effects();

    bus->SetEffectSlot(0, eq);
    EXPECT_EQ(Effects(), before + 9);
    bus->SetEffectSlot(1, reverb);
    EXPECT_EQ(Effects(), before + 10);
    for (int i = 0; i < 25; ++i) {
        bus->SetEffectSlot(0, eq); // the same struct again: a fresh EQ
        ASSERT_EQ(Effects(), before + 10) << "replacement " << i;
    }
    // The band structs keep only the live placement's effects, and a band
    // change still reaches it.
    for (AudioEffectStruct* band : eq->bands) {
        ASSERT_NE(band, nullptr);
        ASSERT_EQ(band->libraryIds.size(), 1u);
    }
    const int32_t eq1 = eq->bands[2]->libraryIds[0];
    EXPECT_EQ(QBAL_EffectSetParameter(eq1, 3, 2.0), AUDIO_OK);

    // The same EQ in a second slot has bands of its own; clearing one slot
    // leaves the other's nine.
    bus->SetEffectSlot(2, eq);
    EXPECT_EQ(Effects(), before + 19);
    bus->SetEffectSlot(0, nullptr);
    EXPECT_EQ(Effects(), before + 10);
    EXPECT_EQ(eq->bands[2]->libraryIds.size(), 1u);
    EXPECT_NE(eq->bands[2]->libraryIds[0], eq1);
    bus->SetEffectSlot(1, nullptr);
    bus->SetEffectSlot(2, nullptr);
    EXPECT_EQ(Effects(), before);

    Audio_Quit();
    QBAL_SetOutputDeviceFactory(nullptr);
    InstallDefaults();
    g_VariableNameTablesExist = false;
    services.Restore();
}
