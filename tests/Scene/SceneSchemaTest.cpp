// The scene-pack schema: wire-format details the packs rely on.
#include "Scene.pb.h"

#include <google/protobuf/descriptor.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
// Builds a one-byte protobuf key, (field << 3) | wireType, which fits only while the value stays
// below 128. For example, Tag(1,5) is 0x0D, a fixed32 on field 1.
std::string Tag(int field, int wireType)
{
    return std::string(1, char((field << 3) | wireType));
}

// Copies the float's host-order bytes. Protobuf fixed32 is little-endian, so these match on
// little-endian hosts.
std::string Float(float value)
{
    std::string bytes(4, '\0');
    memcpy(&bytes[0], &value, 4);
    return bytes;
}

TEST(SceneSchema, RegisteredUnderItsFileName)
{
    const google::protobuf::FileDescriptor* file =
        google::protobuf::DescriptorPool::generated_pool()->FindFileByName("Scene.proto");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ("ScenePack", file->package());
    EXPECT_NE(nullptr, file->FindMessageTypeByName("TextureMap"));
    // The numeric value of DIRECTIONAL is part of the pack format, so it is pinned.
    EXPECT_EQ(2, ScenePack::Light::DIRECTIONAL);
}

TEST(SceneSchema, EmptyFileIsAnEmptyPack)
{
    ScenePack::Scene scene;
    EXPECT_TRUE(scene.ParseFromString(std::string()));
    EXPECT_EQ(0, scene.textureimage_size() + scene.material_size() + scene.geomobject_size() + scene.light_size() +
                     scene.camera_size());
    EXPECT_FALSE(scene.has_environment());
}

TEST(SceneSchema, MatrixValuesPackedOrUnpacked)
{
    std::string unpacked, packedValues;
    for (int i = 0; i < 16; ++i)
    {
        unpacked += Tag(1, 5) + Float(float(i));
        packedValues += Float(float(i));
    }
    // The length prefix is a single byte: 16 floats × 4 = 64, below 128, so it is a valid one-byte
    // varint.
    const std::string packed = Tag(1, 2) + char(packedValues.size()) + packedValues;

    ScenePack::Matrix a, b;
    ASSERT_TRUE(a.ParseFromString(unpacked));
    ASSERT_TRUE(b.ParseFromString(packed));
    ASSERT_EQ(16, a.values_size());
    ASSERT_EQ(16, b.values_size());
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(a.values(i), b.values(i));
    // Written unpacked, as the packs are.
    EXPECT_EQ(unpacked, a.SerializeAsString());
}

TEST(SceneSchema, MissingRequiredFieldsFailButKeepWhatWasRead)
{
    ScenePack::TextureMap record;
    // A varint of 40 on field 2 fills addressmodes, and a 5-byte string on field 6 fills texture.
    // width is never written.
    const std::string bytes = Tag(2, 0) + char(40) + Tag(6, 2) + char(5) + "a.dds";
    EXPECT_FALSE(record.ParseFromString(bytes)); // no typeName, no texCoordChannel
    EXPECT_TRUE(record.ParsePartialFromString(bytes));
    EXPECT_EQ(40, record.addressmodes());
    ASSERT_EQ(1, record.texture_size());
    EXPECT_EQ("a.dds", record.texture(0));
    EXPECT_EQ(0, record.width());
}

TEST(SceneSchema, UndeclaredFieldsAreKept)
{
    // GeomObject has no field 2.
    ScenePack::GeomObject object;
    object.mutable_object()->set_name("Box");
    // Field 2 is parsed as an unknown field and written back after the known ones, so the bytes
    // round-trip unchanged.
    std::string bytes = object.SerializeAsString() + Tag(2, 2) + char(3) + "xyz";
    ScenePack::GeomObject read;
    ASSERT_TRUE(read.ParseFromString(bytes));
    EXPECT_EQ("Box", read.object().name());
    EXPECT_EQ(bytes, read.SerializeAsString());
}
} // namespace
