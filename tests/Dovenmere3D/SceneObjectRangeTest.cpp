// The scene class's pattern ranges: whole names, name order, the object's kind.
#include "SceneObjectRange.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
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
    EXPECT_THROW(MatchSceneObjects(nullptr, "bb_Ray["), std::regex_error);
}
} // namespace
