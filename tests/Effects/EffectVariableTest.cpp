// Typed effect variables: the first type wins, arrays are referenced and capped.
#include <Engine/Effect/EffectVariable.h>

#include <gtest/gtest.h>

#include "LogCapture.h"

namespace
{
// Compares exactly against a freshly built identity, not within a tolerance.
bool IsIdentity(const D3DXMATRIX& m)
{
    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);
    return m == identity;
}

TEST(EffectVariableTest, NewVariableReadsNeutralValues)
{
    EffectVariable variable("Diffuse", "Basic");
    EXPECT_EQ(EffectVariable::TVUndefined, variable.GetType());
    EXPECT_EQ(0u, variable.m_dwValue);
    EXPECT_EQ(D3DXVECTOR4(0, 0, 0, 0), variable.m_vValue);
    EXPECT_TRUE(IsIdentity(variable.m_mValue));
    EXPECT_EQ(nullptr, variable.m_pTexture);
    EXPECT_EQ("Diffuse", variable.GetName());
    EXPECT_EQ("Basic", variable.GetEffectName());
    EXPECT_EQ(0u, variable.GetArraySize());
    EXPECT_EQ(0u, variable.GetVectorArrayCount());
    EXPECT_EQ(nullptr, variable.GetMatrixArray());
}

TEST(EffectVariableTest, FirstTypeWinsAndLaterValuesOfOtherTypesAreIgnored)
{
    EffectVariable variable("State", "");
    variable.SetDWORD(5);
    variable.SetVector(D3DXVECTOR4(1, 2, 3, 4));
    D3DXMATRIX scale;
    D3DXMatrixScaling(&scale, 2, 2, 2);
    variable.SetMatrix(scale);
    variable.SetTexture(reinterpret_cast<IDirect3DBaseTexture9*>(0x1234));
    // The DWORD set first fixes the type; the vector, matrix and texture setters after it leave
    // their fields at the starting values.
    EXPECT_EQ(EffectVariable::TVDWORD, variable.GetType());
    EXPECT_EQ(5u, variable.m_dwValue);
    EXPECT_EQ(D3DXVECTOR4(0, 0, 0, 0), variable.m_vValue);
    EXPECT_TRUE(IsIdentity(variable.m_mValue));
    EXPECT_EQ(nullptr, variable.m_pTexture);

    // A second value of the fixed type still replaces the first.
    variable.SetDWORD(7);
    EXPECT_EQ(7u, *variable.GetDWORDAddress());

    EffectVariable vector("Colour", "");
    vector.SetVector(D3DXVECTOR4(1, 2, 3, 4));
    // The same rule from the other side: a vector variable ignores a DWORD.
    vector.SetDWORD(9);
    EXPECT_EQ(EffectVariable::TVVector, vector.GetType());
    EXPECT_EQ(0u, vector.m_dwValue);
    EXPECT_EQ(D3DXVECTOR4(1, 2, 3, 4), *vector.GetVectorAddress());
}

TEST(EffectVariableTest, VectorArrayLongerThanDeclaredIsLoggedAndCapped)
{
    D3DXVECTOR4 vectors[10];
    EffectVariable variable("Lights", "Water");
    // The declared size caps what SetVectorArray takes.
    variable.SetArraySize(8);
    {
        CLogCapture log;
        // Ten given against eight declared: the setter returns the capped count 8 and logs both
        // sizes with the effect and variable names.
        EXPECT_EQ(8u, variable.SetVectorArray(vectors, 10));
        EXPECT_TRUE(log.Has("Error: constant float4 vector array too big (10 > 8) [Water: Lights]\n")) << log.Text();
    }
    EXPECT_EQ(EffectVariable::TVVectorArray, variable.GetType());
    // The caller's array is referenced, not copied, so it must stay alive as long as the variable
    // uses it.
    EXPECT_EQ(vectors, variable.GetVectorArray());
    EXPECT_EQ(8u, variable.GetVectorArrayCount());

    // A declared size equal to or above the given count keeps all ten entries and logs nothing.
    for (unsigned size : {10u, 12u})
    {
        CLogCapture log;
        variable.SetArraySize(size);
        EXPECT_EQ(10u, variable.SetVectorArray(vectors, 10));
        EXPECT_EQ("", log.Text());
    }
}

TEST(EffectVariableTest, MatrixArrayCapsAtDeclaredSizeAndZeroSizeEmptiesIt)
{
    D3DXMATRIX matrices[3];
    EffectVariable variable("Bones", "Skin");
    {
        CLogCapture log;
        // With no declared size the limit is 0: the message reports 3 > 0, the count becomes 0,
        // yet the pointer is kept.
        variable.SetMatrixArray(matrices, 3);
        EXPECT_TRUE(log.Has("Error: constant float4x4 matrix array too big (3 > 0) [Skin: Bones]\n")) << log.Text();
    }
    EXPECT_EQ(EffectVariable::TVMatrixArray, variable.GetType());
    EXPECT_EQ(0u, variable.GetMatrixArrayCount());
    EXPECT_EQ(matrices, variable.GetMatrixArray());

    CLogCapture log;
    // Zero entries against zero declared is not too big, so nothing is logged.
    variable.SetMatrixArray(nullptr, 0);
    EXPECT_EQ("", log.Text());
}

TEST(EffectVariableTest, ArraySetterOverridesMatrixTypeAndThenMatrixIsIgnored)
{
    D3DXMATRIX matrices[2];
    D3DXMATRIX scale;
    D3DXMatrixScaling(&scale, 3, 3, 3);
    EffectVariable variable("World", "");
    variable.SetMatrix(scale);
    variable.SetArraySize(2);
    // An array setter replaces an earlier matrix type, unlike the single-value setters.
    variable.SetMatrixArray(matrices, 2);
    EXPECT_EQ(EffectVariable::TVMatrixArray, variable.GetType());
    D3DXMATRIX other;
    D3DXMatrixScaling(&other, 5, 5, 5);
    // Now typed as an array, the variable ignores a plain matrix, and m_mValue keeps the scale set
    // before.
    variable.SetMatrix(other);
    EXPECT_EQ(scale, variable.m_mValue);
}

TEST(EffectVariableTest, CopySharesArrayMemoryButOwnsItsValues)
{
    D3DXVECTOR4 vectors[2] = {D3DXVECTOR4(1, 1, 1, 1), D3DXVECTOR4(2, 2, 2, 2)};
    EffectVariable source("Source", "Effect");
    source.SetArraySize(2);
    source.SetVectorArray(vectors, 2);

    EffectVariable copy("Other", "");
    // Assignment takes the source's names, array pointer and count; the single values are separate
    // fields, so changing the copy's leaves the source's at zero.
    copy = source;
    EXPECT_EQ("Source", copy.GetName());
    EXPECT_EQ("Effect", copy.GetEffectName());
    EXPECT_EQ(vectors, copy.GetVectorArray());
    EXPECT_EQ(2u, copy.GetVectorArrayCount());

    copy.m_dwValue = 3;
    copy.m_vValue = D3DXVECTOR4(4, 4, 4, 4);
    EXPECT_EQ(0u, source.m_dwValue);
    EXPECT_EQ(D3DXVECTOR4(0, 0, 0, 0), source.m_vValue);
}

TEST(EffectVariableTest, TextForms)
{
    struct Case
    {
        const char* name;
        void (*set)(EffectVariable&);
        const char* text;
    };
    static D3DXVECTOR4 s_vectors[3] = {D3DXVECTOR4(1, 2, 3, 4), D3DXVECTOR4(5, 6, 7, 8), D3DXVECTOR4(0, 0, 0, 1)};
    static D3DXMATRIX s_matrices[1];
    D3DXMatrixIdentity(&s_matrices[0]);
    // Each case sets one kind of value on a fresh variable and gives the text Print writes for it;
    // an undefined variable prints a question mark, and DWORD(-2) prints as -2.
    const Case cases[] = {
        {"undefined", [](EffectVariable&) {}, "TVUndefined:?;"},
        {"dword", [](EffectVariable& v) { v.SetDWORD(DWORD(-2)); }, "TVDWORD:-2"},
        {"vector", [](EffectVariable& v) { v.SetVector(D3DXVECTOR4(1, 0.5f, -1, 2)); },
         "TVVector:(1.000000, 0.500000, -1.000000, 2.000000)"},
        {"texture", [](EffectVariable& v) { v.SetTexture(nullptr); }, "TVTexture:(-----)"},
        {"matrix",
         [](EffectVariable& v)
         {
             // A translation shows the matrix printed row by row with the move in the last row,
             // and later rows indented under the first.
             D3DXMATRIX m;
             D3DXMatrixTranslation(&m, 7, 8, 9);
             v.SetMatrix(m);
         },
         "TVMatrix:(1.000000, 0.000000, 0.000000, 0.000000\n"
         "          0.000000, 1.000000, 0.000000, 0.000000\n"
         "          0.000000, 0.000000, 1.000000, 0.000000\n"
         "          7.000000, 8.000000, 9.000000, 1.000000)"},
        {"vector array",
         [](EffectVariable& v)
         {
             // Only the given count is printed: two entries although three are declared.
             v.SetArraySize(3);
             v.SetVectorArray(s_vectors, 2);
         },
         "TVVectorArray[0]:(1.000000, 2.000000, 3.000000, 4.000000)"
         "TVVectorArray[1]:(5.000000, 6.000000, 7.000000, 8.000000)"},
        {"matrix array",
         [](EffectVariable& v)
         {
             v.SetArraySize(1);
             v.SetMatrixArray(s_matrices, 1);
         },
         "TVMatrixArray[0]:(1.000000, 0.000000, 0.000000, 0.000000\n"
         "                  0.000000, 1.000000, 0.000000, 0.000000\n"
         "                  0.000000, 0.000000, 1.000000, 0.000000\n"
         "                  0.000000, 0.000000, 0.000000, 1.000000)"},
    };
    for (const Case& c : cases)
    {
        EffectVariable variable("V", "E");
        // The case's setter runs before the capture starts, so only Print's output is compared.
        c.set(variable);
        // Start a fresh line so that the text is not preceded by a time stamp of its own.
        PrintToLog(&g_Log, "\n>");
        CLogCapture log;
        variable.Print();
        // Ends the last printed line so every captured line finishes with a newline.
        PrintToLog(&g_Log, "\n");
        std::string text = log.Text();
        // Later lines of a message carry a time stamp; drop them before comparing.
        std::string plain;
        // Walks the capture line by line; a last piece without a newline is taken to the end by
        // substr.
        for (size_t at = 0; at < text.size();)
        {
            size_t end = text.find('\n', at);
            std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
            // The first line is kept whole; on later lines only the text after the first " - " is
            // kept.
            if (at != 0)
            {
                size_t dash = line.find(" - ");
                if (dash != std::string::npos)
                    line = line.substr(dash + 3);
            }
            plain += line;
            at = end == std::string::npos ? text.size() : end + 1;
        }
        // The expected text plus the newline printed after it.
        EXPECT_EQ(std::string(c.text) + "\n", plain) << c.name;
    }
}

} // namespace
