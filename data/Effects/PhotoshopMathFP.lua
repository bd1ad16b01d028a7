-- Pixel shader (ps_2_0) pieces of the colour-mix effects: the texture colour is blended
-- with the material colour (constant c4) by one of the layer blend modes of paint programs.
-- 1 multiply, 2 overlay, 3 add, 4 colour, 5 screen; anything else multiplies.
-- The blend happens in linear light: the colour is raised to 2.2 first and to 1 / 2.2 after.
-- Temporary registers r8 to r11 are used.

local registers = { diffuse = "r0", diffuse2 = "r1" }

-- The constants the blend statements read: c6 = (2.2, 1 / 2.2, 0.5, 1), c7 = (0, 0.0001, 0, 0).
function BlendingModesPS()
    return "def c6, 2.2, 0.454545, 0.5, 1\ndef c7, 0, 0.0001, 0, 0\n"
end

local function Power(destination, source, exponent)
    local text = ""
    for _, c in ipairs({ "x", "y", "z" }) do
        text = text .. string.format("pow %s.%s, %s.%s, %s\n", destination, c, source, c, exponent)
    end
    return text
end

local blends = {
    -- multiply
    [1] = "mul r9.xyz, r9, c4\n",
    -- overlay: 2ab below one half, 1 - 2(1 - a)(1 - b) above
    [2] = "mul r10.xyz, r9, c4\nadd r10.xyz, r10, r10\n"
        .. "add r11.xyz, c6.w, -r9\nadd r8.xyz, c6.w, -c4\nmul r11.xyz, r11, r8\nadd r11.xyz, r11, r11\n"
        .. "add r11.xyz, c6.w, -r11\nadd r8.xyz, r9, -c6.z\ncmp r9.xyz, r8, r11, r10\n",
    -- add, clamped at one
    [3] = "add_sat r9.xyz, r9, c4\n",
    -- colour: hue and saturation of the material colour with the lightness of the texture colour
    -- (HSL, lightness (max + min) / 2). At lightness L with the material's saturation the chroma is
    -- (1 - |2L - 1|) / (1 - |2Lb - 1|) times the material's, so the colour is L + (c4 - Lb) times that.
    [4] = "max r10.x, r9.x, r9.y\nmax r10.x, r10.x, r9.z\nmin r10.y, r9.x, r9.y\nmin r10.y, r10.y, r9.z\n"
        .. "add r10.x, r10.x, r10.y\n"
        .. "max r11.x, c4.x, c4.y\nmax r11.x, r11.x, c4.z\nmin r11.y, c4.x, c4.y\nmin r11.y, r11.y, c4.z\n"
        .. "add r11.x, r11.x, r11.y\n"
        .. "add r10.y, r10.x, -c6.w\nabs r10.y, r10.y\nadd r10.y, c6.w, -r10.y\n"
        .. "add r11.y, r11.x, -c6.w\nabs r11.y, r11.y\nadd r11.y, c6.w, -r11.y\nmax r11.y, r11.y, c7.y\n"
        .. "rcp r11.y, r11.y\nmul r10.y, r10.y, r11.y\n"
        .. "mul r10.x, r10.x, c6.z\nmul r11.x, r11.x, c6.z\nadd r8.xyz, c4, -r11.x\n"
        .. "mad_sat r9.xyz, r8, r10.y, r10.x\n",
    -- screen: 1 - (1 - a)(1 - b)
    [5] = "add r10.xyz, c6.w, -r9\nadd r11.xyz, c6.w, -c4\nmul r10.xyz, r10, r11\nadd r9.xyz, c6.w, -r10\n",
}

-- The statements that blend the named texture colour ("diffuse" or "diffuse2") by the mode.
function PhotoshopBlend(name, mode)
    local register = registers[name] or "r0"
    local blend = blends[mode] or blends[1]
    return "; colour mix " .. tostring(mode) .. " of " .. tostring(name) .. "\n"
        .. Power("r9", register, "c6.x") .. blend .. Power(register, "r9", "c6.y")
end
