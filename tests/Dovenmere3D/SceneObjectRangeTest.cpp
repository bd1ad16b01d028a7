// The scene class's pattern ranges: whole names, name order, the object's kind.
#include "SceneObjectRange.h"

#include "../Effects/LogCapture.h"
#include "Dovenmere.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
template <class Iterator> std::vector<std::string> Names(Iterator it)
{
    std::vector<std::string> names;
    for (; !it.AtEnd(); it.Advance())
        names.push_back(it.Current()->GetName());
    return names;
}

TEST(SceneObjectRange, WholeNamesInNameOrderOfTheIteratorsKind)
{
    std::unique_ptr<Object> plain(new Object("bb_Ray")), inside(new Object("xbb_Ray01"));
    std::unique_ptr<GeomObject> ray(new GeomObject("bb_Ray01")), longer(new GeomObject("bb_Ray01a"));
    std::unique_ptr<Camera> rayCamera(new Camera("bb_Ray_camera")), camera(new Camera("Camera01"));
    const Scene::ObjectMap map = {{"bb_Ray", plain.get()},         {"xbb_Ray01", inside.get()},
                                  {"bb_Ray01a", longer.get()},     {"bb_Ray01", ray.get()},
                                  {"bb_Ray_camera", rayCamera.get()}, {"Camera01", camera.get()},
                                  {"bb_Ray02", nullptr}};

    // A full match, not a search; an entry without an object is skipped; a name before its longer forms.
    const SceneObjectRange rays(&map, "bb_Ray.*");
    EXPECT_EQ((std::vector<std::string>{"bb_Ray", "bb_Ray01", "bb_Ray01a", "bb_Ray_camera"}),
              Names(SceneObjectIterator(rays)));
    EXPECT_EQ((std::vector<std::string>{"bb_Ray01", "bb_Ray01a"}), Names(SceneGeomObjectIterator(rays)));
    EXPECT_EQ((std::vector<std::string>{"bb_Ray_camera"}), Names(SceneCameraIterator(rays)));

    // Only camera names match: the geometry variant visits nothing.
    const SceneObjectRange cameras(&map, "Camera.*");
    EXPECT_TRUE(SceneGeomObjectIterator(cameras).AtEnd());
    EXPECT_EQ((std::vector<std::string>{"Camera01"}), Names(SceneCameraIterator(cameras)));

    // Case counts; past the end the iterator stays there.
    SceneObjectIterator none(SceneObjectRange(&map, "BB_RAY.*"));
    EXPECT_TRUE(none.AtEnd());
    none.Advance();
    EXPECT_EQ(nullptr, none.Current());

    // Without a scene the range is empty; a bad pattern is refused when the range is made.
    EXPECT_TRUE(SceneObjectIterator(MatchSceneObjects(nullptr, ".*")).AtEnd());
    EXPECT_FALSE(MatchSceneObjects(nullptr, "bb_Ray[").pattern->IsValid());
    EXPECT_TRUE(SceneObjectIterator(SceneObjectRange(&map, "bb_Ray[")).AtEnd());
}

// A line of a name list ("HiddenObjects.txt" and the others) is a pattern from data. One
// whose matching passes the work limit (nested repetition), a bad one and an overlong one
// are skipped with a log line and change nothing; deep grouping and long names are fine.
TEST(SceneObjectRange, NameListLinesPastTheWorkLimitAreSkipped)
{
    Scene scene(nullptr);
    for (int i = 0; i < 197; ++i)
        scene.AddObject(new GeomObject((std::string(30, 'a') + "_" + std::to_string(i)).c_str()));
    scene.AddObject(new GeomObject(std::string(5000, 'b').c_str()));
    const std::string deep = std::string(40, '(') + "a" + std::string(40, ')') + "+_1\\d";
    const struct
    {
        std::string line;
        bool applied;
        size_t count;
        const char* logged;
    } table[] = {
        {"(a+)+b", false, 0, "is skipped"},
        {"(a|aa)*(a|aa)*c", false, 0, "is skipped"},
        {"a[", false, 0, "is no valid object name pattern"},
        {std::string(300, 'a'), false, 0, "is no valid object name pattern"},
        {deep, true, 10, nullptr},
        {"a+_1[0-4]", true, 5, nullptr},
        {"b+", true, 1, nullptr},
    };
    for (const auto& row : table)
    {
        CLogCapture log;
        size_t count = 0;
        const ULONGLONG start = GetTickCount64();
        EXPECT_EQ(row.applied, CDovenmere::ForEachGeomObject(&scene, row.line, [&count](GeomObject*) { ++count; }))
            << row.line.substr(0, 40);
        EXPECT_LT(GetTickCount64() - start, 5000u) << row.line.substr(0, 40);
        EXPECT_EQ(row.count, count) << row.line.substr(0, 40);
        if (row.logged)
        {
            EXPECT_TRUE(log.Has(row.logged)) << row.line.substr(0, 40) << ":\n" << log.Text();
        }
    }
}
} // namespace
