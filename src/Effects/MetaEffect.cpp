/*
 * Turns meta-effect text into an Effect. LoadMeta parses the text; if the text has blocks, it
 * clears the name, techniques and conditions, marks the effect as meta and reads its single-line
 * Name and Condition blocks with TinyXML. CompileMetaText later compiles the whole text into
 * conditions and techniques and logs the compiler's messages. MakeMetaEffectWithoutStaticVariables
 * ties the two together for a meta effect: it refreshes the text from the given variables when the
 * text is not up to date, then compiles it if it is not already compiled.
 */
#include <Engine/Effect/EffectCompiler.h>
#include <Engine/Log.h>
#include <Engine/XmlNesting.h>

#include <tinyxml.h>

// A second name bound to the same string as g_MetaTextName, so assigning through either changes
// both.
std::string& g_MetaEffectFileName = g_MetaTextName;

namespace
{
// Finds "<B>" ... "</B>" with no line break inside, from the given position;
// false when there is none. begin and end span both tags.
bool FindSingleLineBlock(const std::string& text, const std::string& blockName, size_t from, size_t& begin,
                         size_t& end)
{
    const std::string startTag = "<" + blockName + ">";
    const std::string endTag = "</" + blockName + ">";
    // A start tag whose block spans a line break is skipped and the search moves on; for "x
    // <Name>a</Name>" searched from 0, begin is 2 and end is 16.
    for (size_t start = text.find(startTag, from); start != std::string::npos; start = text.find(startTag, start + 1))
    {
        size_t inner = start + startTag.size();
        size_t close = text.find(endTag, inner);
        // Once no end tag follows a start tag, no later start tag can have one either, so the
        // search ends here.
        if (close == std::string::npos)
            return false;
        size_t lineBreak = text.find_first_of("\r\n", inner);
        if (lineBreak != std::string::npos && lineBreak < close)
            continue;
        begin = start;
        end = close + endTag.size();
        return true;
    }
    return false;
}
} // namespace

bool Effect::LoadMeta(const char* text, size_t length)
{
    // Null text or a zero length gives an empty text; if parsing finds no blocks, the effect's
    // name, techniques and conditions are left untouched and false is returned.
    m_metaText.SetText(length && text ? std::string(text, length) : std::string());
    m_metaText.Parse();
    if (!m_metaText.HasBlocks())
        return false;

    m_name.clear();
    m_techniques.clear();
    m_conditions.clear();
    m_isMeta = true;
    LoadMetaBlock("Name");
    LoadMetaBlock("Condition");
    return true;
}

void Effect::LoadMetaBlock(const std::string& blockName)
{
    const std::string& source = m_metaText.GetSource();
    size_t begin = 0, end = 0;
    if (!FindSingleLineBlock(source, blockName, 0, begin, end))
        return;

    TiXmlDocument document;
    // A block nested past MaxXmlNestingDepth is logged and not parsed, which leaves the document
    // empty and makes RootElement null below.
    if (XmlNestingDepth(source.data() + begin, end - begin) > MaxXmlNestingDepth)
        PrintToLog(&g_Log, "Error: %s block of meta effect nested deeper than %u levels is not read\n",
            blockName.c_str(), static_cast<unsigned>(MaxXmlNestingDepth));
    else
        document.Parse(source.substr(begin, end - begin).c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    const TiXmlElement* root = document.RootElement();
    if (blockName == "Name")
    {
        // A block that was not parsed gives an empty name.
        m_name = root ? GetElementText(root) : std::string();
    }
    else if (blockName == "Condition")
    {
        EffectCompiler compiler(this);
        if (root)
            compiler.ReadCondition(root);
    }
    else
    {
        PrintToLog(&g_Log, "Error: unknown block name '%s' in meta effect \n", blockName.c_str());
    }

    size_t nextBegin = 0, nextEnd = 0;
    // Only the first Condition block is read; a later single-line one is reported and ignored.
    if (blockName == "Condition" && FindSingleLineBlock(source, blockName, end, nextBegin, nextEnd))
        PrintToLog(&g_Log, "Error: second %s block in meta effect \n", blockName.c_str());
}

void Effect::CompileMetaText()
{
    EffectCompiler compiler(this);
    // Conditions and techniques are cleared first, so compiling fills an empty effect.
    m_conditions.clear();
    m_techniques.clear();
    const std::string& text = m_metaText.GetText();
    compiler.Compile(text.c_str(), text.size(), *this);
    if (!compiler.GetMessages().empty())
    {
        PrintToLog(&g_Log, "Messages on load meta effect %s:\n", m_name.c_str());
        for (const std::string& message : compiler.GetMessages())
            PrintToLog(&g_Log, "%s\n", message.c_str());
    }
    // The effect is marked compiled even when the compiler reported messages.
    m_isCompiled = true;
}

void MakeMetaEffectWithoutStaticVariables(Effect* effect, const MetaTextVariables* variables)
{
    if (!effect || !effect->IsMeta())
        return;
    CLuaMetaText& text = effect->GetMetaText();
    // A text that is not up to date is updated with the given variables, or with none, and the
    // compiled state is reset so it is recompiled below; a non-empty result from Update is logged
    // as an error.
    if (!text.IsUpdated())
    {
        effect->ResetCompiled();
        MetaTextVariables none;
        if (!text.Update(variables ? *variables : none).empty())
            PrintToLog(&g_Log, "Error in MakeMetaEffectWithoutStaticVariables - pNewAccessedVariables exist \n");
    }
    if (!effect->IsCompiled())
        effect->CompileMetaText();
}
