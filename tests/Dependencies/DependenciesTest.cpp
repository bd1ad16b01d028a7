// Each third-party library links into a Windows program and does one real job.
#include "Probe.pb.h"

#include <boost/algorithm/string.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/spirit/include/classic_core.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <luabind/luabind.hpp>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <tinyxml.h>
#include <vorbis/vorbisenc.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
#include <luajit.h>
}

#include <cstring>
#include <string>
#include <vector>

namespace
{
int Twice(int value)
{
    return value * 2;
}

class Counter
{
public:
    explicit Counter(int start) : m_nValue(start) {}
    void Add(int value) { m_nValue += value; }
    int Get() const { return m_nValue; }

private:
    int m_nValue;
};
}

TEST(DependenciesTest, LuaJitAndLuabind)
{
    lua_State* L = luaL_newstate();
    ASSERT_NE(nullptr, L);
    luaL_openlibs(L);
    EXPECT_EQ(1, luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_ON));

    luabind::open(L);
    luabind::module(L)[luabind::def("Twice", &Twice)];
    ASSERT_EQ(0, luaL_dostring(L, "local s = 0 for i = 1, 1000 do s = s + i end result = Twice(s)"));
    lua_getglobal(L, "result");
    EXPECT_EQ(1001000, lua_tointeger(L, -1));
    lua_pop(L, 1);

    luabind::module(L)[luabind::class_<Counter>("Counter")
                           .def(luabind::constructor<int>())
                           .def("Add", &Counter::Add)
                           .property("value", &Counter::Get)];
    ASSERT_EQ(0, luaL_dostring(L, "c = Counter(5) c:Add(7) v = c.value"));
    int value = luabind::object_cast<int>(luabind::globals(L)["v"]);
    EXPECT_EQ(12, value);

    // A C++ exception thrown inside a bound call surfaces as a Lua error.
    luabind::module(L)[luabind::def("Fail", +[]() -> int { throw std::runtime_error("boom"); })];
    EXPECT_NE(0, luaL_dostring(L, "Fail()"));
    lua_close(L);
}

TEST(DependenciesTest, ProtobufRoundTrip)
{
    Probe::Item item;
    item.set_name("pond");
    item.add_values(1.5f);
    item.add_values(-2.0f);
    std::string bytes = item.SerializeAsString();
    Probe::Item back;
    ASSERT_TRUE(back.ParseFromString(bytes));
    EXPECT_EQ("pond", back.name());
    ASSERT_EQ(2, back.values_size());
    EXPECT_EQ(-2.0f, back.values(1));
    EXPECT_FALSE(back.ParseFromString(bytes.substr(0, bytes.size() - 3)));
}

TEST(DependenciesTest, XmlAndJson)
{
    TiXmlDocument doc;
    doc.Parse("<Effect Name=\"Basic\"><Pass/></Effect>");
    ASSERT_FALSE(doc.Error());
    EXPECT_STREQ("Basic", doc.RootElement()->Attribute("Name"));

    pugi::xml_document pdoc;
    ASSERT_TRUE(pdoc.load_string("<a><b x=\"3\"/></a>"));
    EXPECT_EQ(3, pdoc.child("a").child("b").attribute("x").as_int());

    auto json = nlohmann::json::parse(R"({"Diffuse": [1, 2]})");
    EXPECT_EQ(2, json["Diffuse"][1].get<int>());
}

TEST(DependenciesTest, BoostHeaders)
{
    using namespace boost::spirit::classic;
    double value = 0;
    EXPECT_TRUE(parse("  4.5", real_p[assign_a(value)], space_p).full);
    EXPECT_EQ(4.5, value);

    std::vector<std::string> parts;
    boost::split(parts, "a,b;c", boost::is_any_of(",;"));
    EXPECT_EQ(3u, parts.size());
    EXPECT_EQ(12, boost::lexical_cast<int>("12"));
}

TEST(DependenciesTest, VorbisEncoderStarts)
{
    vorbis_info info;
    vorbis_info_init(&info);
    EXPECT_EQ(0, vorbis_encode_init_vbr(&info, 2, 44100, 0.4f));
    vorbis_info_clear(&info);
    EXPECT_NE(nullptr, vorbis_version_string());
}

TEST(DependenciesTest, CurlSpeaksOnlyMail)
{
    curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    std::vector<std::string> protocols;
    for (const char* const* p = info->protocols; *p; ++p)
        protocols.push_back(*p);
    EXPECT_EQ((std::vector<std::string>{"smtp", "smtps"}), protocols);
    EXPECT_NE(nullptr, strstr(info->ssl_version, "Schannel"));
}
