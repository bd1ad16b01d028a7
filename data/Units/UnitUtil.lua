-- Script library of the units: vectors, events and actions, and the blocking
-- behaviours a unit's coroutine is written with. Running it only defines globals.

----------------------------------------------------------------------------
-- Vectors: {x, y, z} at 1, 2, 3 with this metatable.
Vector = {}
Vector.__index = Vector

Vector.__add = function(a, b)
    return setmetatable({a[1] + b[1], a[2] + b[2], a[3] + b[3]}, Vector)
end

Vector.__sub = function(a, b)
    return setmetatable({a[1] - b[1], a[2] - b[2], a[3] - b[3]}, Vector)
end

Vector.__mul = function(v, f)
    return setmetatable({v[1] * f, v[2] * f, v[3] * f}, Vector)
end

function Vector:ToLog()
    _ToLog("(" .. self[1] .. ", " .. self[2] .. ", " .. self[3] .. ")")
end

function Vector:length()
    return math.sqrt(self[1] * self[1] + self[2] * self[2] + self[3] * self[3])
end

function Vector:norm()
    local l = self:length()
    return setmetatable({self[1] / l, self[2] / l, self[3] / l}, Vector)
end

function Vector:negative()
    return setmetatable({-self[1], -self[2], -self[3]}, Vector)
end

function new_vector(t)
    return setmetatable(t, Vector)
end

function VectorDot(a, b)
    return a[1] * b[1] + a[2] * b[2] + a[3] * b[3]
end

function VectorCross(a, b)
    return setmetatable({a[2] * b[3] - a[3] * b[2], a[3] * b[1] - a[1] * b[3], a[1] * b[2] - a[2] * b[1]}, Vector)
end

local function VectorLength(v)
    return math.sqrt(v[1] * v[1] + v[2] * v[2] + v[3] * v[3])
end

function AngleBetweenVectors(a, b)
    local c = VectorDot(a, b) / (VectorLength(a) * VectorLength(b))
    if c > 1 then
        return 0
    end
    return math.acos(c)
end

function AngleBetweenNormVectors(a, b)
    local c = VectorDot(a, b)
    if c > 1 then
        return 0
    end
    return math.acos(c)
end

----------------------------------------------------------------------------
-- Actions and events.
Events = {}

function UnitManager:InitActions()
    Actions = {}
end

function UnitManager:InitActionsFor(u)
    Actions[u] = {}
end

function UnitManager:AddAction(u, target, f)
    Actions[u][target] = f
end

function UnitManager:CheckAction(u, target)
    local forUnit = Actions[u]
    if forUnit and forUnit[target] then
        forUnit[target](u, target)
    end
end

function AddEvent(obj, predicate, action)
    if Events[obj] == nil then
        Events[obj] = {}
    end
    Events[obj][predicate] = action
end

function CheckEvents(obj)
    local list = Events[obj]
    if list == nil then
        return
    end
    for predicate, action in pairs(list) do
        if predicate(obj) then
            action(obj)
        end
    end
end

local function Complete(s, n, c, left)
    local text = tostring(s)
    local length = string.len(text)
    if length >= n then
        return s
    end
    local fill = string.rep(c, n - length)
    if left then
        return fill .. text
    end
    return text .. fill
end

function CompleteWithLeft(s, n, c)
    return Complete(s, n, c, true)
end

function CompleteWithRight(s, n, c)
    return Complete(s, n, c, false)
end

----------------------------------------------------------------------------
-- Blocking behaviours: only inside the unit's own coroutine.
function Unit:Continue()
    coroutine.yield()
    CheckEvents(self)
end

function Unit:GoToPath(p)
    setmetatable(p, Vector)
    self:FollowPath(p[1], p[2], p[3])
    while not self:OnPosition() do
        self:FollowPath(p[1], p[2], p[3])
        self:Continue()
    end
    self:GoTo(p)
end

function Unit:GoTo(p)
    setmetatable(p, Vector)
    self:MoveTo(p[1], p[2], p[3])
    while not self:OnPosition() do
        self:MoveTo(p[1], p[2], p[3])
        self:Continue()
    end
end

function Unit:GoToRoundPath(centreObject, endObject)
    self:FollowRoundPath(centreObject, endObject)
    while not self:OnPosition() do
        self:FollowRoundPath(centreObject, endObject)
        self:Continue()
    end
end

function Unit:GoToRoundPathPos(centre, destination)
    self:FollowRoundPathPos(centre[1], centre[2], centre[3], destination[1], destination[2], destination[3])
    while not self:OnPosition() do
        self:FollowRoundPathPos(centre[1], centre[2], centre[3], destination[1], destination[2], destination[3])
        self:Continue()
    end
end

function Unit:Go()
    self:Move()
    self:Continue()
end

local function Distance(a, b)
    return (a:GetPosition() - b:GetPosition()):length()
end

function Unit:GoToUnit(other)
    local stop = self:GetRadius() * 1.2 + other:GetRadius() * 1.2
    local p = other:GetPosition()
    self:MoveTo(p[1], p[2], 0)
    local d = 999999999
    while d > stop do
        p = other:GetPosition()
        self:MoveTo(p[1], p[2], 0)
        self:Continue()
        d = Distance(self, other)
    end
end

-- The point minDist away from the other unit, in the direction from it to this unit.
local function AwayPoint(self, other, minDist)
    local d = self:GetPosition() - other:GetPosition()
    if d:length() > 0 then
        d = d:norm()
    else
        d = self:GetDirection()
    end
    return other:GetPosition() + d * minDist
end

function Unit:GoAwayFromUnit(other, minDist)
    local radii = self:GetRadius() + other:GetRadius()
    if minDist == nil or minDist < radii then
        minDist = radii
    end
    local target = AwayPoint(self, other, minDist)
    local d = Distance(self, other)
    while d < minDist do
        self:MoveTo(target[1], target[2], 0)
        if self:OnPosition() then
            break
        end
        self:Continue()
        d = Distance(self, other)
    end
end

function Unit:GoAwayFromUnitTime(other, t)
    local radii = self:GetRadius() + other:GetRadius()
    local minDist = t * self:GetSpeed()
    if minDist < radii then
        minDist = radii
    end
    local target = AwayPoint(self, other, minDist)
    local start = os.clock()
    local d = Distance(self, other)
    while d < minDist and os.clock() - start < t do
        self:MoveTo(target[1], target[2], 0)
        if self:OnPosition() then
            break
        end
        self:Continue()
        d = Distance(self, other)
    end
end

function Unit:Wait(t)
    if t == nil then
        _ToLog("Script error: In function Unit:Wait time to wait is not specified. ")
        return
    end
    local finish = Proxy:GetTime() + t
    while finish > Proxy:GetTime() do
        self:Continue()
    end
end

function Unit:TurnTo(object)
    if object == nil then
        _ToLog("Script error: In function Unit:TurnTo() object to turn to is not specified. ")
        return
    end
    while not self:TurnToObject(object) do
        self:Continue()
    end
    self:Continue()
end

function Unit:TurnToUnit(other)
    if other == nil then
        _ToLog("Script error: In function Unit:TurnToUnit() unit to turn to is not specified. ")
        return
    end
    while not self:c_TurnToUnit(other) do
        self:Continue()
    end
    self:Continue()
end

function Unit:TurnToPos(p)
    if type(p) ~= "table" or type(p[1]) ~= "number" or type(p[2]) ~= "number" or type(p[3]) ~= "number" then
        _ToLog("Script error: In function Unit:TurnToPos() position to turn to is not specified. ")
        return
    end
    while not self:TurnToPosition(p[1], p[2], p[3]) do
        self:Continue()
    end
    self:Continue()
end

function Unit:TurnToPathDir(p)
    if type(p) ~= "table" or type(p[1]) ~= "number" or type(p[2]) ~= "number" or type(p[3]) ~= "number" then
        _ToLog("Script error: In function Unit:TurnToPathDir() destination to turn to is not specified. ")
        return
    end
    while not self:TurnToPathDirection(p[1], p[2], p[3]) do
        self:Continue()
    end
    self:Continue()
end

function Unit:StartAnimation(name, cycles, forChildren, resetOnEnd)
    self:StartUnblockedAnimation(name, cycles, forChildren, resetOnEnd)
    while self:IsAnimationStarted(name) do
        self:Continue()
    end
end

function Unit:StartAnimationBlending(name, cycles, blendTime, forChildren, resetOnEnd)
    self:StartUnblockedAnimationBlending(name, cycles, blendTime, forChildren, resetOnEnd)
    while self:IsAnimationStarted(name) do
        self:Continue()
    end
end

function Unit:DoNothing()
    while true do
        self:Continue()
    end
end

----------------------------------------------------------------------------
-- Choices and animation lists.
function StartAnimationsParallel(list)
    if list == nil then
        _ToLog("ScriptError: Failed to run parallel animaitions. Animation list is nil. ")
        return
    end
    if #list == 0 then
        _ToLog("ScriptError: Failed to run parallel animations. Animation list is empty. ")
        return
    end
    for _, entry in ipairs(list) do
        entry[1]:StartUnblockedAnimation(entry[2], entry[3], entry[4], entry[5])
    end
    local playing = true
    while playing do
        playing = false
        for _, entry in ipairs(list) do
            if entry[1]:IsAnimationStarted(entry[2]) then
                playing = true
            end
        end
        coroutine.yield()
    end
end

local function CallAction(action, parameters)
    if parameters == nil or #parameters == 0 then
        return action()
    end
    return action(unpack(parameters))
end

function SelectRandomAction(actions, parameters)
    if actions == nil then
        _ToLog("ScriptError: Failed to select random action. nil is passed instead of the list. ")
        return
    end
    if #actions == 0 then
        _ToLog("ScriptError: Failed to select random action. list is empty. ")
        return
    end
    return CallAction(actions[math.random(1, #actions)], parameters)
end

local Indent = "             "

function SelectActionWithProbability(actions, weights, parameters)
    if actions == nil or weights == nil then
        _ToLog("ScriptError: Failed to select random action with probability. ")
        if actions == nil then
            _ToLog(Indent .. "ActionList is nil.")
        end
        if weights == nil then
            _ToLog(Indent .. "ProbabilityList is nil.")
        end
        return
    end
    if #actions == 0 or #weights == 0 then
        _ToLog("ScriptError: Failed to select random action with probability. ")
        if #actions == 0 then
            _ToLog(Indent .. "ActionList is empty.")
        end
        if #weights == 0 then
            _ToLog(Indent .. "ProbabilityList is empty.")
        end
        return
    end
    if #actions ~= #weights then
        _ToLog("ScriptError: Failed to select random action with probability.")
        _ToLog(Indent .. "List sizes are not equal.")
        return
    end
    local total = 0
    for _, w in ipairs(weights) do
        total = total + w
    end
    if total <= 0 then
        _ToLog("ScriptError: Failed to select random action with probability. ")
        _ToLog(Indent .. "Total probability less of equal 0. Must be a positive number greater then 0. ")
        return
    end
    local r = math.random(1, total)
    local chosen = actions[1]
    local s = 0
    for i, w in ipairs(weights) do
        s = s + w
        if s - w < r and r <= s then
            chosen = actions[i]
            break
        end
    end
    return CallAction(chosen, parameters)
end

local function UsageA()
    _ToLog("Call this function like this. ")
    _ToLog("AddSkeletalAnimationsForUnit(SomeUnitObject, \"SomeBone\", \"SomeMesh\", ")
    _ToLog(string.rep(" ", 29) .. "{")
    _ToLog(string.rep("\t", 8) .. "{\"AnimationName1\",\tAnima1FrameStart,\tAnima1FrameEnd},")
    _ToLog(string.rep(" ", 32) .. "{\"AnimationName2\",\tAnima2FrameStart,\tAnima2FrameEnd}")
    _ToLog(string.rep(" ", 29) .. "})")
end

local function UsageB()
    _ToLog("Call this function like this. ")
    _ToLog("AddAnimationsForObject(SomeObjectWithMatrixAnimation,")
    _ToLog(string.rep(" ", 23) .. "{ {\"Animation1Name\",\tAnimation1Start,\tAnimation2End},")
    _ToLog(string.rep(" ", 25) .. "{\"Animation2Name\",\tAnimation2Start,\tAnimation2End}")
    _ToLog(string.rep(" ", 23) .. "});")
end

function AddSkeletalAnimationsForUnit(unit, bone, mesh, list)
    if unit == nil or bone == nil or mesh == nil or list == nil then
        _ToLog("Error: Failed to add multiple skeletal animations for Unit. One of parameters is nil. ")
        UsageA()
        return
    end
    if #list == 0 then
        _ToLog("Error while adding animatios. Animation list is empty. ")
        UsageA()
        return
    end
    for _, entry in ipairs(list) do
        unit:AddSkeletalAnimation(entry[1], bone, mesh, entry[2], entry[3])
    end
end

function AddAnimationsForObject(object, list)
    if object == nil or list == nil then
        _ToLog("Error: Failed to add multiple animations for object. One of paramters is nil. ")
        UsageB()
        return
    end
    if #list == 0 then
        _ToLog("Error: Failed to add multiple animations for object. Animation list is empty. ")
        UsageB()
        return
    end
    for _, entry in ipairs(list) do
        object:AddAnimation(entry[1], entry[2], entry[3])
    end
end
