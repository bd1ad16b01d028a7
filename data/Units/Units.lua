-- The scene's units: static figures, ducks, swans and walking people who
-- visit houses, talk to each other and look at sights. Running it only
-- defines globals; the engine calls the entry points.

LoadSurface = true
UnitSurface = "Unit_walk01"
WidthCells = 200
HeightCells = 200

BlendedAnimationTime = 0.2
LookAtObjectMinTime = 5
LookAtObjectMaxTime = 10
LookAtObjectCheckTime = 15
LookAtObjectProbability = 30
PeopleMaterialObjectPostfix = "_mat01"
PeopleSpeedCtrlPrefix = "Units.People.Speeds."
PeopleOriginalSpeedCtrlPrefix = "Units.People.OrigSpeeds."
PeopleTalkTime = 10
PeopleTalkAnimationLengthMin = 2
PeopleTalkAnimationLengthMax = 3
PeopleSeekNewTalkTime = 30
PeopleTalkDistance = 1000
GoToDoorProbability = 50
MinTimeToStayInsideOfHouse = 5
MaxTimeToStayInsideOfHouse = 10
NumDoors = 23
DoorMeshPrefix = "Door"
DoorInDummyPrefix = "In_Dummy"
DoorOutDummyPrefix = "Out_Dummy"
HalfDuckAreaWidth = 8000
HalfDuckAreaHeight = 8000
HalfDuckArea2Width = 5000
HalfDuckArea2Height = 3000
-- Random places tried in one frame before a duck or swan waits for the next.
PlacementTriesPerFrame = 10

StaticGroups = {}
StaticUnits = {}
ObjectsToLookAtInitData = {
    ["LookAtDummy_01"] = 10000,
    ["LookAtDummy_02"] = 65000,
    ["LookAtDummy_03"] = 17000,
    ["LookAtDummy_04"] = 12000,
}
ObjectsToLookAt = {}
PeopleOrigNames = {"Unit_f01", "Unit_f02", "Unit_f03", "Unit_f04", "Unit_m01", "Unit_m02", "Unit_m03",
                   "Unit_k01", "Unit_k02", "Unit_k03", "Unit_k04"}
PeopleAdditionalMaterials = {{}, {}}
for i, name in ipairs(PeopleOrigNames) do
    PeopleAdditionalMaterials[1][i] = name .. " 02"
    PeopleAdditionalMaterials[2][i] = name .. " 03"
end
People = {}
AllPeopleList = {}
PeopleTalkData = {}
Doors = {}
DuckData = {}

----------------------------------------------------------------------------
-- Entry points.
function lua_Proxy:Init()
    MainScene = self:GetScene()
    for _, name in ipairs({"Duck_area_Dummy01", "Duck_area_Dummy02"}) do
        if MainScene:HasObject(name) then
            MainScene:GetObject(name)
        end
    end
end

function lua_Proxy:Render()
end

function UnitManager:Init()
    self:InitStaticUnits()
    self:InitDucks()
    self:InitSwans()
    HideObjects()
    self:InitPeople()
    self:InitDoors()
    self:InitLookAtObjects()
    self:SetUsageFrustumCulling(true)
    self:SetBoundingBoxScale(1.2)
    UpdateStaticUnits()
end

function UnitManager:Destroy()
end

function InitLuaEventManager()
    EventManager:AddEventHandler("ET_CAMERA_CHANGED", "HandlerOnCameraChange")
    EventManager:AddEventHandler("ET_FRAME_RENDER", "HandlerOnRender")
end

function HandlerOnCameraChange()
    UpdateStaticUnits()
end

function HandlerOnRender()
end

local function Now()
    return Proxy:GetTime()
end

-- A scene object a step needs is missing: the step is skipped.
function SkipMissing(name)
    _ToLog("Warning: Units.lua: object \"" .. name .. "\" is missing, its step is skipped.")
end

----------------------------------------------------------------------------
-- Static figures.
function UseHardwareSkinning(unit)
    local skeleton = UnitScene:GetGeomObject(unit:GetGeomObjectName())
    if skeleton == nil then
        return
    end
    skeleton:SetEnableHardwareSkinning(true)
    for i = 0, skeleton:GetNumMeshes() - 1 do
        skeleton:GetMesh(i):GetMaterial():SetEffectNameTemplate("DiffuseSkin")
    end
end

function UnitManager:AddStaticUnit(name, group, last)
    if StaticGroups[group] == nil then
        StaticGroups[group] = {units = {}, dummies = {}, currentUnit = nil}
    end
    local unit, bone
    if StaticUnits[name] == nil then
        self:AddUnit(name .. "_Dummy01", name, "_" .. name, "StaticAI")
        unit = self:GetUnit("_" .. name)
        bone = name .. "_Bip01"
        StaticUnits[name] = 1
    else
        local i = StaticUnits[name]
        if self:Clone("_" .. name, i, "StaticAI") then
            unit = self:GetUnit("_" .. name .. i)
        end
        bone = name .. "_Bip01" .. i
        StaticUnits[name] = i + 1
    end
    if unit == nil then
        return
    end
    unit:SetVisible(false)
    unit:ForceSetPosition(-1000000, -1000000, 0)
    UseHardwareSkinning(unit)
    unit:AddSkeletalAnimation("Animation", bone, unit:GetGeomObjectName(), 0, last)
    table.insert(StaticGroups[group].units, unit)
end

function UnitManager:AddStaticDummy(dummy, group)
    if not MainScene:HasObject(dummy) then
        SkipMissing(dummy)
        return
    end
    local object = MainScene:GetObject(dummy)
    if object ~= nil then
        table.insert(StaticGroups[group].dummies, object)
    end
end

function UnitManager:InitStaticUnits()
    for n = 1, 5 do
        local tag = string.format("%02d", n)
        self:AddStaticUnit("Unit_House painter" .. tag, n, 80)
        self:AddStaticDummy("Dummy_painter" .. tag .. "_01", n)
    end
    local groups = {
        {6, "Unit_f06", 400, {"Dummy_sitting01_01", "Dummy_sitting01_02"}},
        {7, "Unit_m04", 400, {"Dummy_sitting02_01", "Dummy_sitting02_02"}},
        {8, "Unit_f07", 300, {"Dummy_standing01_01", "Dummy_standing01_02"}},
        {9, "Unit_m05", 300, {"Dummy_standing02_01", "Dummy_standing02_02"}},
        {10, "Unit_f05", 240, {"Dummy_washer01_01", "Dummy_washer01_02", "Dummy_washer01_03", "Dummy_washer01_04"}},
        {11, "Unit_f05", 240, {"Dummy_washer02_01", "Dummy_washer02_02", "Dummy_washer02_03"}},
        {12, "Unit_f05", 240, {"Dummy_washer03_01", "Dummy_washer03_02"}},
        {13, "Unit_f05", 240, {"Dummy_washer04_01", "Dummy_washer04_02"}},
        {14, "Unit_f05", 240, {"Dummy_washer05_01", "Dummy_washer05_02"}},
    }
    for _, g in ipairs(groups) do
        self:AddStaticUnit(g[2], g[1], g[3])
        for _, dummy in ipairs(g[4]) do
            self:AddStaticDummy(dummy, g[1])
        end
    end
end

function UpdateStaticUnits()
    for _, group in pairs(StaticGroups) do
        if group.currentUnit ~= nil then
            group.currentUnit:SetVisible(false)
            group.currentUnit = nil
        end
        if #group.dummies > 0 and #group.units > 0 then
            local dummy = group.dummies[math.random(#group.dummies)]
            local unit = group.units[math.random(#group.units)]
            local root = MainScene:GetObject(unit:GetRootDummyName())
            if root ~= nil then
                root:SetMatrixFromObject(dummy)
            end
            unit:SetVisible(true)
            group.currentUnit = unit
        end
    end
end

function Unit:StaticAI()
    self:SetGetPositionFromSurface(false)
    self:StartUnblockedAnimation("Animation", -1, true, false)
    while true do
        self:Wait(1.0)
    end
end

function HideObjects()
    local names = {}
    for _, name in ipairs(PeopleOrigNames) do
        table.insert(names, name .. PeopleMaterialObjectPostfix)
    end
    table.insert(names, "Unit_hat01" .. PeopleMaterialObjectPostfix)
    table.insert(names, "Unit_hat02" .. PeopleMaterialObjectPostfix)
    for _, name in ipairs(names) do
        if MainScene:HasObject(name) then
            local object = MainScene:GetGeomObject(name)
            if object ~= nil then
                object:SetVisible(false)
            end
        end
    end
end

local function HideIfPresent(name)
    if MainScene:HasObject(name) then
        local object = MainScene:GetGeomObject(name)
        if object ~= nil then
            object:SetVisible(false)
        end
    end
end

----------------------------------------------------------------------------
-- People.
function GetUnitGroup(name)
    local start = string.sub(name, 1, 8)
    if start == "Unit_k01" or start == "Unit_k04" then
        return "kid"
    end
    return "adult"
end

local function IsKid(unit)
    return unit:GetVariable("Group") == "kid"
end

function UnitManager:InitPeople()
    local n = math.floor(Proxy:GetCtrlValue("Units.People.NumPeople"))
    if n >= 0 then
        for i = 1, n do
            if i <= 11 then
                self:AddHuman(PeopleOrigNames[i], i)
            else
                local k = math.fmod(i, 11)
                if k == 0 then
                    k = 11
                end
                self:CloneHuman(PeopleOrigNames[k], i, k)
                for _, hat in ipairs({"Unit_hat01_clone_" .. i, "Unit_hat02_clone_" .. i}) do
                    if MainScene:HasObject(hat) and math.random(2) == 1 then
                        HideIfPresent(hat)
                    end
                end
            end
        end
        if n < 11 then
            for i = n + 1, 11 do
                HideIfPresent(PeopleOrigNames[i])
                HideIfPresent(PeopleOrigNames[i] .. "_Bip01")
            end
        end
    end
    for _, hat in ipairs({"Unit_hat01", "Unit_hat02"}) do
        if MainScene:HasObject(hat) then
            local object = MainScene:GetGeomObject(hat)
            if object ~= nil then
                object:SetMaterial(hat .. " 02", 0)
            end
        end
    end
    for _, unit in ipairs(AllPeopleList) do
        local p = unit:GetRandomSurfacePosition()
        if p ~= nil then
            unit:SetPosition(p[1], p[2], p[3])
        end
        UseHardwareSkinning(unit)
    end
    self:SetUpPeopleAnimation()
    self:UpdatePeopleSpeeds()
end

function UnitManager:AddHuman(name, number)
    self:AddUnit(name .. "_Dummy01", name, "_" .. name, "TestAI")
    local unit = self:GetUnit("_" .. name)
    if unit ~= nil then
        unit:SetVariable("Group", GetUnitGroup(name))
        People[unit] = {MeshName = name, MainBone = name .. "_Bip01", Speed = 1000, OrigName = name}
        table.insert(AllPeopleList, unit)
    end
end

function UnitManager:CloneHuman(name, number, baseNumber)
    local suffix = "_clone_" .. number
    if not self:Clone("_" .. name, suffix, "TestAI") then
        return
    end
    local unit = self:GetUnit("_" .. name .. suffix)
    if unit == nil then
        return
    end
    unit:SetVariable("Group", GetUnitGroup(name))
    People[unit] = {MeshName = name .. suffix, MainBone = name .. "_Bip01" .. suffix, Speed = 1000, OrigName = name}
    table.insert(AllPeopleList, unit)
    local c = math.floor(number / (11 + 0.01))
    local skin = c
    if skin > 2 then
        skin = math.floor(skin / 2)
    end
    local materials = PeopleAdditionalMaterials[skin]
    if materials ~= nil and materials[baseNumber] ~= nil then
        local mesh = MainScene:GetGeomObject(People[unit].MeshName)
        if mesh ~= nil then
            mesh:SetMaterial(materials[baseNumber], 0)
        end
    end
    local p = unit:GetPosition()
    p[2] = p[2] - unit:GetRadius() * 3 * c
    unit:ForceSetPosition(p[1], p[2], p[3])
end

local KidAnimations = {{"Look1", 0, 36}, {"Look2", 37, 73}, {"Stand", 74, 79}, {"Open", 80, 150},
                       {"Knock", 151, 201}, {"Talk1", 202, 242}, {"Talk2", 243, 293}, {"Talk3", 294, 354},
                       {"Walk", 355, 379}, {"Run", 380, 396}}
local AdultAnimations = {{"Look1", 0, 36}, {"Look2", 37, 73}, {"Stand", 75, 79}, {"Open", 80, 150},
                         {"Knock", 151, 201}, {"Talk1", 202, 242}, {"Talk2", 243, 293}, {"Talk3", 294, 354},
                         {"Walk", 355, 391}}

function UnitManager:SetUpPeopleAnimation()
    for _, unit in ipairs(AllPeopleList) do
        local data = People[unit]
        local list = AdultAnimations
        if IsKid(unit) then
            list = KidAnimations
        end
        AddSkeletalAnimationsForUnit(unit, data.MainBone, data.MeshName, list)
    end
end

function UnitManager:UpdatePeopleSpeeds()
    for _, unit in ipairs(AllPeopleList) do
        local o = People[unit].OrigName
        local speed = Proxy:GetCtrlValue(PeopleSpeedCtrlPrefix .. o)
        local reference = Proxy:GetCtrlValue(PeopleOriginalSpeedCtrlPrefix .. o)
        unit:SetSpeed(speed)
        unit:AddSpeedDependentAnimation("Walk", reference)
        unit:SetVariable("MoveAnimation", "Walk")
        if IsKid(unit) then
            local runSpeed = Proxy:GetCtrlValue(PeopleSpeedCtrlPrefix .. o .. "_Run")
            local runReference = Proxy:GetCtrlValue(PeopleOriginalSpeedCtrlPrefix .. o .. "_Run")
            unit:SetVariable("SpeedWalk", speed)
            unit:SetVariable("SpeedRun", runSpeed)
            unit:AddSpeedDependentAnimation("Run", runReference)
        end
    end
end

function Unit:StartMoveAnimation()
    self:StartUnblockedAnimationBlending(self:GetVariable("MoveAnimation"), -1, BlendedAnimationTime, true, false)
end

function Unit:StartBlended(name, cycles)
    self:StartUnblockedAnimationBlending(name, cycles or -1, BlendedAnimationTime, true, false)
end

-- Stays for the given seconds, yielding each frame without testing events.
function Unit:Stay(seconds)
    local finish = Now() + seconds
    while Now() < finish do
        coroutine.yield()
    end
end

function Unit:TestAI()
    self:SetRotationSpeed(180)
    self:SetZPosChangeSpeed(1300)
    AddEvent(self, CheckIfCanTalk, TalkTo)
    AddEvent(self, CheckIfCanLookAtObject, LookAtObject)
    PeopleTalkData[self] = {Busy = false, TalkRequested = false, UnitToTalk = nil, LastTalkTime = Now(),
                            LastTalkUnit = nil, NextLookAtTime = Now() + LookAtObjectCheckTime}
    self:SetCollisionExternalAnimation("Stand", -1, BlendedAnimationTime, true, false)
    self:Wait(math.random(0, 800) / 1000)
    self:StartUnblockedAnimation(self:GetVariable("MoveAnimation"), -1, true, false)
    while true do
        local r = math.random(1, 100)
        if r <= GoToDoorProbability then
            if IsKid(self) then
                if self:GetVariable("MoveAnimation") == "Walk" then
                    self:SetVariable("MoveAnimation", "Run")
                    self:SetSpeed(tonumber(self:GetVariable("SpeedRun")))
                else
                    self:SetVariable("MoveAnimation", "Walk")
                    self:SetSpeed(tonumber(self:GetVariable("SpeedWalk")))
                end
                self:StartMoveAnimation()
            end
        else
            self:GoToDoor()
        end
        local p = self:GetRandomSurfacePosition()
        if p ~= nil then
            self:GoToPath(p)
        end
        self:DoSomeAction()
    end
end

function Unit:DoSomeAction()
    self:StartBlended("Stand")
    self:Stay(math.random(3, 5))
    self:StartMoveAnimation()
end

----------------------------------------------------------------------------
-- Doors.
function UnitManager:InitDoors()
    for i = 1, NumDoors do
        local tag = string.format("%02d", i)
        local mesh, inDummy, outDummy
        if MainScene:HasObject(DoorMeshPrefix .. tag) then
            mesh = MainScene:GetGeomObject(DoorMeshPrefix .. tag)
        end
        if MainScene:HasObject(DoorInDummyPrefix .. tag) then
            inDummy = MainScene:GetObject(DoorInDummyPrefix .. tag)
        end
        if MainScene:HasObject(DoorOutDummyPrefix .. tag) then
            outDummy = MainScene:GetObject(DoorOutDummyPrefix .. tag)
        end
        if mesh == nil or inDummy == nil or outDummy == nil then
            _ToLog("Error while adding doors failed to add door with number " .. i)
            return
        end
        Doors[i] = {Occupied = false, TimesUsed = 0, Mesh = mesh, InDummy = inDummy, OutDummy = outDummy}
        mesh:AddAnimation("Open", 0, 10)
        mesh:AddAnimation("Close", 10, 20)
    end
end

function GetValidDoor(except)
    local best, bestUses = 0, nil
    for i = 1, #Doors do
        local door = Doors[i]
        if not door.Occupied and i ~= except and (bestUses == nil or door.TimesUsed < bestUses) then
            best, bestUses = i, door.TimesUsed
        end
    end
    return best
end

function OccupieDoor(n)
    Doors[n].Occupied = true
    Doors[n].TimesUsed = Doors[n].TimesUsed + math.random(1, 2)
end

function ReleaseDoor(n)
    Doors[n].Occupied = false
end

function Unit:GoToDoor()
    local d1 = GetValidDoor(0)
    local d2 = GetValidDoor(d1)
    if d1 == 0 or d2 == 0 then
        return false
    end
    OccupieDoor(d1)
    OccupieDoor(d2)
    local talk = PeopleTalkData[self]
    talk.Busy = true
    local first, second = Doors[d1], Doors[d2]

    self:GoToPath(first.OutDummy:GetPosition())
    self:StartBlended("Stand")
    self:TurnTo(first.InDummy)
    if math.random(0, 100) < 50 then
        self:StartAnimationBlending("Open", 1, BlendedAnimationTime, true, false)
        first.Mesh:StartAnimation("Open", 1, true, false)
    else
        for _ = 1, math.random(1, 3) do
            self:StartAnimationBlending("Knock", 1, BlendedAnimationTime, true, false)
            self:Wait(math.random(3, 5))
        end
        if math.random(0, 100) < 50 then
            self:StartMoveAnimation()
            ReleaseDoor(d1)
            ReleaseDoor(d2)
            talk.Busy = false
            return false
        end
        first.Mesh:StartAnimation("Open", 1, true, false)
        self:Wait(1)
    end

    self:StartMoveAnimation()
    self:SetGetPositionFromSurface(false)
    self:GoTo(first.InDummy:GetPosition())
    self:StartBlended("Stand", 1)
    first.Mesh:StartAnimation("Close", 1, true, false)
    self:Stay(math.random(MinTimeToStayInsideOfHouse, MaxTimeToStayInsideOfHouse))

    local inside = second.InDummy:GetPosition()
    local outside = second.OutDummy:GetPosition()
    self:SetPosition(inside[1], inside[2], inside[3])
    self:TurnToPositionAtOnce(outside[1], outside[2], outside[3])
    second.Mesh:StartAnimation("Open", 1, true, false)
    self:StartMoveAnimation()
    self:GoTo(outside)
    self:SetGetPositionFromSurface(true)
    second.Mesh:StartAnimation("Close", 1, true, false)

    talk.Busy = false
    ReleaseDoor(d1)
    ReleaseDoor(d2)
    return false
end

----------------------------------------------------------------------------
-- Conversations.
function GetUnitToTalk(u)
    local v = u:GetNearestUnit()
    if v == nil then
        return nil
    end
    local mine, theirs = PeopleTalkData[u], PeopleTalkData[v]
    if mine == nil or theirs == nil or v == mine.LastTalkUnit then
        return nil
    end
    if theirs.Busy or theirs.TalkRequested then
        return nil
    end
    local now = Now()
    if mine.LastTalkTime + PeopleSeekNewTalkTime > now or theirs.LastTalkTime + PeopleSeekNewTalkTime > now then
        return nil
    end
    if not u:IsInFOV(v) or not v:IsInFOV(u) then
        return nil
    end
    if IsKid(u) or IsKid(v) then
        return nil
    end
    if u:GetDistanceToUnit(v) > PeopleTalkDistance then
        return nil
    end
    return v
end

function CheckIfCanTalk(u)
    local data = PeopleTalkData[u]
    if data.Busy then
        return false
    end
    if data.TalkRequested then
        return true
    end
    return GetUnitToTalk(u) ~= nil
end

function TalkTo(u)
    local data = PeopleTalkData[u]
    local partner
    if data.TalkRequested then
        partner = data.UnitToTalk
        data.UnitToTalk = nil
        data.Busy = true
        data.TalkRequested = false
    else
        partner = GetUnitToTalk(u)
        if partner == nil then
            return
        end
        PeopleTalkData[partner].UnitToTalk = u
        PeopleTalkData[partner].TalkRequested = true
        data.Busy = true
    end
    RunTalkAnimation(u)
    while partner ~= nil and not u:c_TurnToUnit(partner) do
        coroutine.yield()
    end
    local finish = Now() + PeopleTalkTime
    local nextChange = Now() + math.random(PeopleTalkAnimationLengthMin, PeopleTalkAnimationLengthMax)
    while Now() < finish do
        if Now() >= nextChange then
            RunTalkAnimation(u)
            nextChange = Now() + math.random(PeopleTalkAnimationLengthMin, PeopleTalkAnimationLengthMax)
        end
        coroutine.yield()
    end
    u:StartMoveAnimation()
    data.Busy = false
    data.LastTalkTime = Now()
    data.LastTalkUnit = partner
end

local TalkAnimations = {"Stand", "Talk1", "Talk2", "Talk3"}

function RunTalkAnimation(u)
    u:StartBlended(TalkAnimations[math.random(1, 4)])
end

----------------------------------------------------------------------------
-- Looking at sights.
function UnitManager:InitLookAtObjects()
    for name, distance in pairs(ObjectsToLookAtInitData) do
        if MainScene:HasObject(name) then
            local object = MainScene:GetObject(name)
            if object ~= nil then
                ObjectsToLookAt[object] = distance
            end
        else
            SkipMissing(name)
        end
    end
end

function GetObjectToLookAt(u)
    local best, bestDistance, lookDistance = nil, nil, nil
    for object, distance in pairs(ObjectsToLookAt) do
        local d = object:GetDistanceToUnit(u)
        if bestDistance == nil or d < bestDistance then
            best, bestDistance, lookDistance = object, d, distance
        end
    end
    if best ~= nil and bestDistance < lookDistance then
        return best
    end
    return nil
end

function CheckIfCanLookAtObject(u)
    local data = PeopleTalkData[u]
    if data.Busy or data.TalkRequested or Now() < data.NextLookAtTime then
        return false
    end
    if GetObjectToLookAt(u) == nil then
        return false
    end
    if math.random(0, 100) <= LookAtObjectProbability then
        return true
    end
    data.NextLookAtTime = Now() + LookAtObjectCheckTime
    return false
end

local LookAnimations = {"Stand", "Look1", "Look2"}

function LookAtObject(u)
    local data = PeopleTalkData[u]
    data.Busy = true
    local object = GetObjectToLookAt(u)
    if object ~= nil then
        u:StartBlended(LookAnimations[math.random(1, 3)])
        u:TurnTo(object)
        u:Stay(math.random(LookAtObjectMinTime, LookAtObjectMaxTime))
        u:StartMoveAnimation()
        data.NextLookAtTime = Now() + LookAtObjectCheckTime
    end
    data.Busy = false
end

----------------------------------------------------------------------------
-- Ducks and swans.
function UnitManager:InitDucks()
    local animations = {{"Float1", 0, 50}, {"Float2", 145, 195}, {"Float1_to_Float2", 135, 145},
                        {"Float2_to_Float1", 195, 205}, {"Float1Cleaning", 95, 135}, {"Float1Dive", 50, 95}}
    for n = 1, 9 do
        local tag = string.format("%02d", n)
        local behaviour = "DuckAI"
        if n > 5 then
            behaviour = "DuckAI2"
        end
        self:AddUnit("Duck_Dummy" .. tag, "Duck" .. tag, "Duck" .. tag, behaviour)
        local duck = _G["Duck" .. tag]
        if duck ~= nil then
            AddSkeletalAnimationsForUnit(duck, "Duck_Bone01_" .. tag, "Duck" .. tag, animations)
            duck:StartUnblockedAnimation("Float1", -1, true, false)
            DuckData[duck] = {DuckFloatType = 1}
        end
    end
end

function UnitManager:InitSwans()
    local animations = {{"Quiet", 0, 50}, {"WingsUp", 50, 75}, {"WingWave", 75, 140}, {"WindDown", 140, 170},
                        {"Dive", 170, 260}, {"Cleaning", 260, 360}}
    for n = 1, 4 do
        local tag = string.format("%02d", n)
        self:AddUnit("Swan_Dummy" .. tag, "Swan" .. tag, "Swan" .. tag, "SwanAI")
        local swan = _G["Swan" .. tag]
        if swan ~= nil then
            AddSkeletalAnimationsForUnit(swan, "Swan_Bone" .. tag, "Swan" .. tag, animations)
        end
    end
end

-- Places the bird in its area and sets its speeds; returns the area (centre, half width, half height).
function Unit:StartSwimming(factor, areaName, w, h)
    self:SetGetPositionFromSurface(false)
    self:SetRadius(self:GetRadius() * 1.2 * factor)
    self:SetAllowPriorityWhileResolving(true)
    self:SetScale(factor)
    if _G[areaName] == nil then
        SkipMissing(areaName)
        self:DoNothing()
    end
    local centre = _G[areaName]:GetPosition()
    local x, y, z = centre[1], centre[2], centre[3]
    local placed = false
    while not placed do
        for _ = 1, PlacementTriesPerFrame do
            if self:SetRandomPosition(x + math.random(-w, w), y + math.random(-h, h), z, 0) then
                placed = true
                break
            end
        end
        if not placed then
            self:Continue()
        end
    end
    self:SetMaxSpeed(300)
    self:SetMinSpeed(50)
    self:SetAccelerationDist(1000)
    self:SetDecelerationDist(1000)
    self:SetUseAcceleration(true)
    self:SetUseRotAcceleration(true)
    return x, y, z
end

function Unit:DuckSwim(areaName, w, h)
    local x, y, z = self:StartSwimming(10.0, areaName, w, h)
    while true do
        self:GoTo({x + math.random(-w, w), y + math.random(-h, h), z})
        self:DuckWait()
    end
end

function Unit:DuckAI()
    self:DuckSwim("Duck_area_Dummy01", HalfDuckAreaWidth, HalfDuckAreaHeight)
end

function Unit:DuckAI2()
    self:DuckSwim("Duck_area_Dummy02", HalfDuckArea2Width, HalfDuckArea2Height)
end

function Unit:DuckWait()
    SelectActionWithProbability({DuckDiving, DuckCleaning}, {40, 60}, {self})
    SelectActionWithProbability({DuckContinueFloat1, DuckContinueFloat2}, {50, 50}, {self})
end

function DuckToFloat1(d)
    if DuckData[d].DuckFloatType ~= 1 then
        d:StartAnimation("Float2_to_Float1", 1, true, false)
        DuckData[d].DuckFloatType = 1
    end
end

function DuckToFloat2(d)
    if DuckData[d].DuckFloatType ~= 2 then
        d:StartAnimation("Float1_to_Float2", 1, true, false)
        DuckData[d].DuckFloatType = 2
    end
end

function DuckContinueFloat1(d)
    DuckToFloat1(d)
    d:StartUnblockedAnimation("Float1", -1, true, false)
end

function DuckContinueFloat2(d)
    DuckToFloat2(d)
    d:StartUnblockedAnimation("Float2", 1, true, false)
end

function DuckDiving(d)
    DuckToFloat1(d)
    d:StartAnimation("Float1Dive", 1, true, false)
end

function DuckCleaning(d)
    DuckToFloat1(d)
    d:StartAnimation("Float1Cleaning", math.random(1, 2), true, false)
end

function Unit:SwanAI()
    local w, h = HalfDuckAreaWidth, HalfDuckAreaHeight
    local x, y, z = self:StartSwimming(12.0, "Duck_area_Dummy01", w, h)
    self:StartUnblockedAnimation("Quiet", -1, true, false)
    while true do
        self:GoTo({x + math.random(-w, w), y + math.random(-h, h), z})
        self:SwanWait()
    end
end

function Unit:SwanWait()
    SelectActionWithProbability({SwanQuiet, SwanWings, SwanDive, SwanCleaning}, {10, 10, 10, 10}, {self})
    self:StartUnblockedAnimation("Quiet", -1, true, false)
end

function SwanQuiet(s)
    s:StartAnimation("Quiet", math.random(1, 3), true, false)
end

function SwanWings(s)
    s:StartAnimation("WingsUp", 1, true, false)
    s:StartAnimation("WingWave", math.random(1, 2), true, false)
    s:StartAnimation("WindDown", 1, true, false)
end

function SwanDive(s)
    s:StartAnimation("Dive", 1, true, false)
end

function SwanCleaning(s)
    s:StartAnimation("Cleaning", math.random(1, 2), true, false)
end
