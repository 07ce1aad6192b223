// Object types from the OBJT chunk: record layouts by version, the internal
// object, parent links and inheritance, collision-event widening, the event
// object lists and the collision pair table.
#include <gtest/gtest.h>

#include <cstring>

#include "game/Event.h"
#include "game/Object.h"
#include "runner/LoadGameData.h"
#include "vm/Code.h"
#include "tests/game/GameTestFixture.h"
#include "vm/NeighbourServices.h"

using namespace gametest;

namespace {

// Each test describes a game with GameWriter, or with JSON that fills one, turns it into a loaded
// image and then looks at the resulting objects through Object_Find and the list and pair
// functions. Objects are named by their position in game.objects, so a parent of 0 means the first
// one listed. The loaded data, header and output text are globals; a test that loads several games
// therefore tears the fixture down and sets it up again between them, and one that searches
// g_Output clears it before the call it examines.
class ObjectTest : public GameTest {};

TEST_F(ObjectTest, RecordLayoutsByVersion)
{
    // One version from each layout: 5 is below both thresholds tested further down (6 and 9), 8
    // lies between them and 17 is above both.
    for (int32_t version : {5, 8, 17}) {
        SCOPED_TRACE(version);
        qvgame::GameWriter game;
        game.general.bytecodeVersion = version;
        auto a = Object("obj_a");
        // Stored as 0x80000005, this must come back as 5. Object b's 0x90000002 also has bit 28
        // set and must come back whole, so the two together pin down the condition for clearing
        // bit 31.
        a.sprite = int32_t(0x80000005u); // bit 31 only: cleared
        a.solid = true;
        a.visible = false;
        a.depth = -20;
        a.persistent = true;
        a.mask = 3;
        a.physics = true;
        a.shape = 2;
        a.density = 0.75f;
        a.friction = 0.9f;
        a.awake = false;
        a.kinematic = true;
        a.vertices = {{1, 2}, {3, 4}, {5, 6}};
        a.events = {{3, 0, -1}, {2, 4, -1}};
        auto b = Object("obj_b", 0);
        b.sprite = int32_t(0x90000002u); // bits 31 and 28: unchanged
        auto missing = Object("gone");
        // The missing record still takes up index 2, which pushes the internal object to index 3
        // and makes the count 4.
        missing.missing = true;
        game.objects = {a, b, missing};
        Load(game);
        CObject* oa = Object_Find(0);
        ASSERT_NE(oa, nullptr);
        EXPECT_STREQ(oa->name, "obj_a");
        EXPECT_EQ(oa->spriteIndex, 5);
        // The comparison is exact, so it also shows that visible = false left no further flag set.
        // The last two flags have no counterpart in the description; they are there once loading
        // is done.
        EXPECT_EQ(oa->flags, OF_SOLID | OF_PERSISTENT | OF_MAY_ENTER_TREES | OF_COLLISIONS_EXPANDED);
        EXPECT_EQ(oa->depth, -20);
        EXPECT_EQ(oa->maskIndex, 3);
        EXPECT_TRUE(oa->HasEvent(3, 0));
        EXPECT_TRUE(oa->HasEvent(2, 4));
        EXPECT_FALSE(oa->HasEvent(3, 1));
        // A code index of -1 still produces an event: HasEvent is true for it while its code
        // pointer is null.
        EXPECT_EQ(oa->GetEvent(3, 0)->code, nullptr);
        if (version >= 6) {
            EXPECT_TRUE(oa->physicsEnabled);
            EXPECT_EQ(oa->physicsShape, 2);
            EXPECT_FLOAT_EQ(oa->physicsDensity, 0.75f);
            ASSERT_EQ(oa->physicsVertexCount, 3);
            EXPECT_FLOAT_EQ(oa->physicsVertices[2].y, 6.0f);
        } else {
            // The description asked for physics and three vertices, but below version 6 neither
            // arrives in the object.
            EXPECT_FALSE(oa->physicsEnabled);
            EXPECT_EQ(oa->physicsVertexCount, 0);
        }
        if (version >= 9) {
            EXPECT_FLOAT_EQ(oa->physicsFriction, 0.9f);
            EXPECT_FALSE(oa->physicsAwake);
            EXPECT_TRUE(oa->physicsKinematic);
        } else {
            // From here on these are defaults, not the described 0.9, asleep and kinematic,
            // because versions below 9 do not deliver these three values.
            EXPECT_FLOAT_EQ(oa->physicsFriction, 0.2f);
            EXPECT_TRUE(oa->physicsAwake);
            EXPECT_FALSE(oa->physicsKinematic);
        }
        CObject* ob = Object_Find(1);
        ASSERT_NE(ob, nullptr);
        EXPECT_EQ(ob->spriteIndex, int32_t(0x90000002u));
        EXPECT_EQ(ob->parent, oa);
        EXPECT_EQ(oa->children.Count(), 1);
        EXPECT_TRUE(ob->HasEvent(3, 0)); // inherited
        EXPECT_EQ(Object_Find(2), nullptr);
        EXPECT_STREQ(Object_GetName(2), "<undefined>");
        // The internal object follows the records.
        EXPECT_EQ(Object_Count(), 4);
        EXPECT_EQ(Object_InternalIndex(), 3);
        EXPECT_STREQ(Object_GetName(3), "__QBInternalObject__3");
        EXPECT_NE(g_Output.find("Collision Event time(microsecs)="), std::string::npos);
        // Loading again needs a fresh fixture. Ending each pass with SetUp also leaves the last
        // pass with a fixture for the framework's own TearDown to take down.
        TearDown();
        SetUp();
    }
}

TEST_F(ObjectTest, WrittenRecordMatchesTheChunkLayout)
{
    qvgame::GameWriter game;
    auto a = Object("obj_a");
    a.sprite = 4;
    a.parent = -1;
    a.mask = 2;
    a.physics = true;
    a.friction = 0.5f;
    a.vertices = {{7, 8}};
    a.events = {{2, 9, -1}};
    game.objects = {a};
    Load(game);
    const GameChunk* chunk = g_GameData.Find(ChunkTag("OBJT"));
    ASSERT_NE(chunk, nullptr);
    // Reads one 32-bit word at an absolute position in the file. It uses EXPECT_TRUE because the
    // ASSERT forms cannot be used in a function that returns a value.
    auto word = [&](uint64_t at) {
        uint32_t v = 0;
        EXPECT_TRUE(g_GameData.U32(at, &v));
        return v;
    };
    // Copies the bits instead of converting the number: 0.5f is stored as 0x3F000000, which a
    // numeric conversion would turn into 1056964608.0.
    auto real = [&](uint64_t at) {
        const uint32_t v = word(at);
        float f;
        memcpy(&f, &v, 4);
        return f;
    };
    EXPECT_EQ(word(chunk->body), 1u);
    // The body is a count followed by one file position per record, so the first record's position
    // is the second word.
    const uint32_t rec = word(chunk->body + 4);
    const char* name = nullptr;
    ASSERT_TRUE(g_GameData.Text(word(rec), &name));
    EXPECT_STREQ(name, "obj_a");
    EXPECT_EQ(word(rec + 4), 4u);
    EXPECT_EQ(word(rec + 8), 1u);              // visible
    EXPECT_EQ(word(rec + 28), 0xFFFFFFFFu);    // parent
    EXPECT_EQ(word(rec + 32), 2u);             // mask
    EXPECT_EQ(word(rec + 36), 1u);             // physics enabled
    // The vertex count comes before friction, yet the vertices themselves only start after the
    // three words at 72 to 83.
    EXPECT_EQ(word(rec + 68), 1u);             // vertex count
    EXPECT_EQ(real(rec + 72), 0.5f);           // friction (version 9 and later)
    EXPECT_EQ(real(rec + 84), 7.0f);           // first vertex
    EXPECT_EQ(real(rec + 88), 8.0f);
    // The table's place depends on the vertex count: vertices start at 84 and take 8 bytes each,
    // so one vertex gives 84 + 8 = 92, and none would give 84.
    const uint32_t table = rec + 92;
    EXPECT_EQ(word(table), 15u);
    // After the count of 15 comes one position per event type. Type 2 is the third of them, at
    // table + 4 + 8 = table + 12.
    const uint32_t alarms = word(table + 4 + 4 * 2);
    EXPECT_EQ(word(alarms), 1u);
    const uint32_t event = word(alarms + 4);
    EXPECT_EQ(word(event), 9u);                // event number
    EXPECT_EQ(word(event + 4), 1u);            // one action
    // Two steps: the word at event + 8 is the position of the action, and the code index lies 32
    // bytes into that action.
    EXPECT_EQ(word(word(event + 8) + 32), 0xFFFFFFFFu); // its code index
}

TEST_F(ObjectTest, DescendantTestsAndNearestAncestorWins)
{
    qvgame::GameWriter game;
    auto a = Object("A");
    AddLogEvent(game, a, 0, 0, "a_create");
    AddLogEvent(game, a, 3, 0, "a_step");
    auto b = Object("B", 0);
    AddLogEvent(game, b, 3, 0, "b_step");
    auto c = Object("C", 1);
    game.objects = {a, b, c};
    Load(game);
    CObject* oa = Object_Find(0);
    CObject* ob = Object_Find(1);
    CObject* oc = Object_Find(2);
    // Comparing pointers shows that inheritance shares the ancestor's event instead of copying it.
    // C defines nothing, so create comes from A, two levels up, while step comes from the nearer
    // B.
    EXPECT_EQ(oc->GetEvent(0, 0), oa->GetEvent(0, 0));
    EXPECT_EQ(oc->GetEvent(3, 0), ob->GetEvent(3, 0));
    EXPECT_TRUE(Object_IsDescendantOf(oc, 0));
    EXPECT_TRUE(Object_IsDescendantOf(oc, 1));
    // An object does not count as its own descendant.
    EXPECT_FALSE(Object_IsDescendantOf(oc, 2));
    EXPECT_FALSE(Object_IsDescendantOf(oa, 1));
}

TEST_F(ObjectTest, CollisionEventsWidenToDescendantsAndChildrenInheritThem)
{
    // 0 A collides with 1 B; 2 C and 3 D children of B; 4 E child of C;
    // A's own event with D stays. 5 F child of A defines nothing.
    qvgame::GameWriter game;
    auto a = Object("A");
    AddLogEvent(game, a, 4, 1, "a_hits_b");
    AddLogEvent(game, a, 4, 3, "a_hits_d");
    auto b = Object("B");
    auto c = Object("C", 1);
    auto d = Object("D", 1);
    auto e = Object("E", 2);
    auto f = Object("F", 0);
    game.objects = {a, b, c, d, e, f};
    Load(game);
    CObject* oa = Object_Find(0);
    CEvent* withB = oa->GetEvent(4, 1);
    ASSERT_NE(withB, nullptr);
    // C is a child of B and E a grandchild, so both lead to the very event A defined for B.
    EXPECT_EQ(oa->GetEvent(4, 2), withB);
    EXPECT_EQ(oa->GetEvent(4, 4), withB);
    // A's own event for D is kept: widening fills in descendants that have no event yet and does
    // not replace one that is there.
    EXPECT_NE(oa->GetEvent(4, 3), withB);
    EXPECT_EQ(oa->GetEvent(4, 3)->objectIndex, 0);
    CObject* of = Object_Find(5);
    // F must see the widened events too, not just the two that A defined, and through the same
    // pointers.
    for (int32_t other : {1, 2, 3, 4}) EXPECT_EQ(of->GetEvent(4, other), oa->GetEvent(4, other)) << other;
    EXPECT_TRUE(Object_Find(5)->flags & OF_COLLISIONS_EXPANDED);

    // Without physics, managed objects or feature bit 57 the pair table stays
    // empty and only the flags are set.
    g_Output.clear();
    // Building the lists also runs the pair pass, as the line searched for below shows. Its 7
    // object types are the six described here plus the internal object.
    ObjectLists_Init();
    EXPECT_FALSE(ColPairs_PairMode());
    EXPECT_EQ(ColPairs_Count(), 0);
    EXPECT_TRUE(oa->flags & OF_COLLISION_EVENTS);
    // E defines no event and is merely hit by A and F, yet it carries the flag: both sides of a
    // collision are marked.
    EXPECT_TRUE(Object_Find(4)->flags & OF_COLLISION_EVENTS);
    EXPECT_NE(g_Output.find(" usecs for 7 object types obj_col_numb=0 physobjcount=0 resizes 0 final size 0\n"),
              std::string::npos)
        << g_Output;

    g_GameHeader.featureMask = 1ull << 57;
    g_Output.clear();
    CreateColPairs();
    EXPECT_TRUE(ColPairs_PairMode());
    EXPECT_TRUE(ColPairs_Contains(0, 1));
    // Asked in the opposite order to the event, which belongs to A (0) and names E (4). The table
    // answers for either order but counts the pair once, hence 8 and not 16 below.
    EXPECT_TRUE(ColPairs_Contains(4, 0));
    EXPECT_TRUE(ColPairs_Contains(5, 3));
    EXPECT_FALSE(ColPairs_Contains(1, 2));
    // A: B C D E; F: B C D E.
    EXPECT_EQ(ColPairs_Count(), 8);
    EXPECT_NE(g_Output.find("physobjcount=2 resizes 0 final size 8\n"), std::string::npos) << g_Output;
}

TEST_F(ObjectTest, CollisionTargetMarkingStopsAtParticipants)
{
    qvgame::GameWriter game;
    game.objects = {Object("A"), Object("B", 0), Object("C", 1), Object("D", 0)};
    Load(game);
    // The tree is A with children B and D, and C below B. D gets its flag before the marking
    // starts, so the walk from A marks A, B and C and passes D over.
    Object_Find(3)->flags |= OF_COLLISION_EVENTS;
    Object_Find(0)->MarkCollisionTarget();
    EXPECT_TRUE(Object_Find(0)->flags & OF_COLLISION_TARGET);
    EXPECT_TRUE(Object_Find(1)->flags & OF_COLLISION_TARGET);
    EXPECT_TRUE(Object_Find(2)->flags & OF_COLLISION_TARGET);
    EXPECT_FALSE(Object_Find(3)->flags & OF_COLLISION_TARGET);
}

TEST_F(ObjectTest, EventObjectListsCountCodeAndKeysUpTo255)
{
    qvgame::GameWriter game;
    auto a = Object("A");
    AddLogEvent(game, a, 3, 0, "step");
    AddLogEvent(game, a, 9, 200, "key200");
    a.events.push_back({3, 1, -1}); // begin step without code: not listed
    a.events.push_back({2, 5, -1}); // alarm without code: listed
    auto b = Object("B", 0);
    game.objects = {a, b};
    Load(game);
    ObjectLists_Init();
    ObjectEventList* step = ObjectLists_Get(3, 0);
    // A defines the event and B inherits it, so both are listed, in index order.
    ASSERT_EQ(step->count, 2);
    EXPECT_EQ(step->objects[0], 0);
    EXPECT_EQ(step->objects[1], 1);
    EXPECT_EQ(ObjectLists_Get(3, 1)->count, 0);
    EXPECT_EQ(ObjectLists_Get(2, 5)->count, 2);
    EXPECT_EQ(ObjectLists_Get(9, 200)->count, 2);
    // The types run from 0 to 14. A type outside that range gives a null pointer, whereas a known
    // type with no objects gives a list whose count is 0, as for begin step above.
    EXPECT_EQ(ObjectLists_Get(15, 0), nullptr);
}

TEST_F(ObjectTest, JsonDescriptionWithObjectsAndAssemblerEvents)
{
    const char* json = R"({
      "code": [ { "name": "shared", "asm": ["push.s \"shared\"", "conv.s.v", "call.i log_event argc=1",
                                              "popz.v", "exit.i"] } ],
      "objects": [
        { "name": "obj_base", "depth": 5,
          "events": [ { "type": "create", "asm": "push.s \"base_create\"\nconv.s.v\ncall.i log_event argc=1\npopz.v\nexit.i" },
                      { "type": "other", "number": 10, "code": "shared" },
                      { "type": 2, "number": 3 } ] },
        { "name": "obj_kid", "parent": "obj_base", "solid": true }
      ]
    })";
    qvgame::GameWriter game;
    std::vector<std::string> errors;
    ASSERT_TRUE(qvgame::LoadGameJson(json, "game.json", game, errors)) << (errors.empty() ? "" : errors[0]);
    ASSERT_EQ(game.objects.size(), 2u);
    // The entry "shared" from the code section takes index 0. Assembler written inside an event
    // becomes an entry of its own, named after the object, event type and number, and follows at
    // index 1.
    EXPECT_EQ(game.FindCode("qvl_Object_obj_base_create_0"), 1);
    Load(game);
    // Object 1 is obj_kid, which has no events of its own, so everything performed on this
    // instance is found through its parent.
    CInstance* kid = Spawn(1, 100001);
    EXPECT_EQ(kid->depth, 0.0f); // defaults are not inherited
    EXPECT_EQ(Object_Find(0)->depth, 5);
    EXPECT_TRUE(kid->instanceFlags & IF_SOLID);
    Instance_PerformEvent(kid, kid, 0, 0);
    Instance_PerformEvent(kid, kid, 7, 10);
    Instance_PerformEvent(kid, kid, 2, 3); // no code: nothing logged
    // The two numbers after the text are event type and number, and the last is the instance id.
    // They show that "create" became type 0 and "other" type 7.
    const std::vector<std::string> expected = {"base_create:0:0:0:100001", "shared:7:10:0:100001"};
    EXPECT_EQ(g_Log, expected);
    EXPECT_TRUE(Object_Find(1)->HasEvent(2, 3));

    // Faults of the description are reported with their place.
    const char* bad = R"({ "objects": [ { "name": "x", "parent": "nobody",
                                          "events": [ { "type": "jump" }, { "type": 3, "asm": "bogus" },
                                                      { "type": 3, "code": "none" } ], "colour": 1 } ] })";
    qvgame::GameWriter broken;
    errors.clear();
    // One call has to report all five faults, so the reader must carry on after the first one it
    // meets.
    EXPECT_FALSE(qvgame::LoadGameJson(bad, "bad.json", broken, errors));
    auto has = [&](const std::string& text) {
        for (const std::string& e : errors)
            if (e.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has("bad.json: objects[0]: unknown key \"colour\"")) << errors.size();
    EXPECT_TRUE(has("bad.json: objects[0].parent: no object \"nobody\""));
    EXPECT_TRUE(has("bad.json: objects[0].events[0].type: unknown event type \"jump\""));
    EXPECT_TRUE(has("bad.json: objects[0].events[1].asm: line 1: "));
    EXPECT_TRUE(has("bad.json: objects[0].events[2].code: no code entry \"none\""));
}

TEST_F(ObjectTest, HostileRecordsAreRefusedWithoutReadingOutsideTheFile)
{
    // Lays the words out in the machine's own byte order, which on a little-endian machine puts
    // the low byte first.
    auto words = [](std::initializer_list<uint32_t> w) {
        std::vector<uint8_t> b;
        for (uint32_t v : w) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
            b.insert(b.end(), p, p + 4);
        }
        return b;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> body;
        // Pairs of byte positions within the body: the word at the first is to hold the file
        // position of the second. {4, 8} makes the record list point at the record that starts
        // right after it.
        std::vector<std::pair<uint32_t, uint32_t>> refs;
        bool loads;
    } cases[] = {
        {"record past the end", words({1, 0xFFFFFF00u}), {}, false},
        {"count larger than the list", words({0x40000000u}), {}, false},
        // A record whose event table claims 2^30 types.
        {"huge type count", words({1, 0, 0, 1, 0, 0, 0, 0, uint32_t(-1), uint32_t(-1), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                   0, 0x40000000u}),
         {{4, 8}}, false},
        // A record whose own parent index is itself.
        {"self parent", words({1, 0, 0, 1, 0, 0, 0, 0, 0, 0, uint32_t(-1), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         {{4, 8}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvgame::GameWriter game;
        qvgame::RawChunk chunk{"OBJT", c.body, {}, ""};
        chunk.bodyRefs = c.refs;
        // The body goes in as a raw chunk, because the writer's own object list would produce
        // well-formed records.
        game.chunks.push_back(chunk);
        std::vector<std::string> errors;
        ASSERT_TRUE(game.Build(m_file, errors)) << (errors.empty() ? "" : errors[0]);
        GameData_SetImage(m_file.data(), uint32_t(m_file.size()));
        ASSERT_TRUE(Code_Load());
        ASSERT_TRUE(LoadGameData(m_file.data(), uint32_t(m_file.size())));
        // The object loader is called directly so that its result can be compared. The steps
        // before it must succeed, or a refusal would say nothing about the records.
        EXPECT_EQ(Object_LoadFromGameData(), c.loads);
        if (std::string(c.what) == "self parent") {
            EXPECT_EQ(Object_Find(0)->parentIndex, 0);
            // The index is kept as read but no link is made, so a walk up the parent pointers ends
            // here instead of circling.
            EXPECT_EQ(Object_Find(0)->parent, nullptr);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(ObjectTest, EventMapGrowsAndReplaces)
{
    CObject o(0);
    // The map stores pointers to these elements. The vector gets its full size at once, so the
    // addresses stay valid while the map is filled.
    std::vector<CEvent> events(200);
    for (int32_t i = 0; i < 200; ++i) o.m_eventMap.Insert(EventKey(i % 15, i), &events[i]);
    EXPECT_EQ(o.m_eventMap.Count(), 200);
    EXPECT_GE(o.m_eventMap.Capacity(), 256);
    for (int32_t i = 0; i < 200; ++i) EXPECT_EQ(o.GetEvent(i % 15, i), &events[i]);
    CEvent replacement;
    o.m_eventMap.Insert(EventKey(3, 3), &replacement);
    // The key (3, 3) was first inserted at i = 3. Inserting it again swaps the value and leaves
    // the count at 200.
    EXPECT_EQ(o.GetEvent(3, 3), &replacement);
    EXPECT_EQ(o.m_eventMap.Count(), 200);
    // Number 4 was stored under type 4 (4 % 15), so the same number under type 3 must not match.
    EXPECT_EQ(o.m_eventMap.Find(EventKey(3, 4)), -1);
    // The hash of the key layout.
    EXPECT_EQ(CEventMap::Map::HashOf(EventKey(0, 0)), 1u);
    const uint64_t key = EventKey(4, 7);
    // The expected value is the upper 32 bits of the product plus 1, cut to 31 bits. If that
    // leaves 0, the comparison at the end supplies a 1, so a hash is never 0: upper bits of
    // 0x7FFFFFFF become 0x80000000, then 0, then 1.
    EXPECT_EQ(CEventMap::Map::HashOf(key),
              ((static_cast<uint32_t>((key * 0x9E3779B97F4A7C55ull) >> 32) + 1u) & 0x7FFFFFFFu) |
                  (((static_cast<uint32_t>((key * 0x9E3779B97F4A7C55ull) >> 32) + 1u) & 0x7FFFFFFFu) == 0));
}

} // namespace
