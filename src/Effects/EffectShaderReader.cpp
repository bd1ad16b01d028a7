#include <Engine/Effect/EffectCompiler.h>

#include <tinyxml.h>

// Stand-in shader readers: shader elements add nothing to the pass yet.
void EffectCompiler::ReadVertexShader(const TiXmlElement* element)
{
    (void)element;
}

void EffectCompiler::ReadPixelShader(const TiXmlElement* element)
{
    (void)element;
}
