-- Vertex shader pieces of the effects whose maps may use either texture-coordinate
-- set: the vertex declaration, the input registers and the moves to the outputs.
-- Set n of the mesh arrives in register v(2 + n); the mesh carries at most two sets.

local function SetCount(...)
    local count = 1
    for _, index in ipairs({...}) do
        if type(index) == "number" and index + 1 > count then
            count = index + 1
        end
    end
    if count > 2 then
        count = 2
    end
    return count
end

local function SetIndex(index)
    if type(index) ~= "number" or index < 0 then
        return 0
    end
    if index > 1 then
        return 1
    end
    return index
end

-- The declaration's stream: position, normal and as many coordinate sets as the indices need.
function BumpDeclaration(...)
    local text = "<Stream>\n"
        .. "<Register Number=\"0\" Type=\"Float3\" Semantics=\"Position\"/>\n"
        .. "<Register Number=\"1\" Type=\"Float3\" Semantics=\"Normal\"/>\n"
    for set = 0, SetCount(...) - 1 do
        text = text .. string.format("<Register Number=\"%d\" Type=\"Float2\" Semantics=\"TexCoord\"/>\n", 2 + set)
    end
    return text .. "</Stream>\n"
end

-- The dcl lines of the coordinate sets, matching BumpDeclaration.
function BumpInputs(...)
    local text = ""
    for set = 0, SetCount(...) - 1 do
        text = text .. string.format("dcl_texcoord%d v%d\n", set, 2 + set)
    end
    return text
end

-- Copies coordinate set index to output register oT(out).
function UvMove(out, index)
    return string.format("mov oT%d.xy, v%d\n", out, 2 + SetIndex(index))
end
