-- Run by check_ardour.py through ardour7-lua (Ardour's headless Lua interpreter), on the dummy
-- backend. Reads its orders from the environment:
--   KRV_SESSION  session folder;  KRV_MODE  "insert" (a new session with the plug-in inserted)
--   or "reload" (the saved session opened);  KRV_PLUGIN  LV2 URI or VST3 name;  KRV_FORMAT  "LV2"
--   or "VST3";  KRV_SET  "Label=value,...", set through Ardour's controls after the report.
-- The session is saved at the end.
-- Prints what Ardour itself holds for each of the plug-in's parameters, one line each:
--   param <label> value <number> enum <0|1> steps <n> points <value:label;...>
-- and "saved" / "loaded" when those steps succeed. The checks are the caller's.
local dir = os.getenv("KRV_SESSION")
local mode = os.getenv("KRV_MODE")
local name = os.getenv("KRV_PLUGIN")
local format = os.getenv("KRV_FORMAT") == "VST3" and ARDOUR.PluginType.VST3 or ARDOUR.PluginType.LV2

AudioEngine:set_backend("None (Dummy)", "", "")
AudioEngine:set_sample_rate(48000)
AudioEngine:start(false)

local function insert()
  if not create_session(dir, "krv", 48000) then error("cannot create a session in " .. dir) end
  local track = Session:new_audio_track(2, 2, nil, 1, "Master bus", ARDOUR.PresentationInfo.max_order,
                                        ARDOUR.TrackMode.Normal, true):front()
  local plugin = ARDOUR.LuaAPI.new_plugin(Session, name, format, "")
  if plugin:isnil() then error("Ardour found no plug-in " .. name) end
  track:add_processor_by_index(plugin, 0, nil, true)
  return plugin:to_insert()
end

local function reload()
  if not load_session(dir, "krv") then error("cannot load the session in " .. dir) end
  local track = Session:route_by_name("Master bus")
  local n = 0
  while not track:nth_plugin(n):isnil() do
    local insert = track:nth_plugin(n):to_insert()
    if insert:plugin(0):name() == "KRV Limiter" then return insert end
    n = n + 1
  end
  error("the reloaded session has no KRV Limiter")
end

-- Ardour's own controls for the plug-in's input parameters, by label.
local function controls(insert)
  local plugin = insert:plugin(0)
  local result = {}
  for i = 0, plugin:parameter_count() - 1 do
    if plugin:parameter_is_control(i) and plugin:parameter_is_input(i) then
      local control = insert:to_automatable():automation_control(
        Evoral.Parameter(ARDOUR.AutomationType.PluginAutomation, 0, i), false)
      if not control:isnil() then
        local _, refs = plugin:get_parameter_descriptor(i, ARDOUR.ParameterDescriptor())
        result[plugin:parameter_label(i)] = { control = control, desc = refs[2] }
      end
    end
  end
  return result
end

local function report(insert)
  for label, entry in pairs(controls(insert)) do
    local control, desc = entry.control, entry.desc
    local points = {}
    for text, value in pairs(ARDOUR.LuaAPI.desc_scale_points(desc)) do
      points[#points + 1] = string.format("%g:%s", value, text)
    end
    table.sort(points)
    print(string.format("param %s value %.6g enum %d steps %d points %s", label, control:get_value(),
                        desc.enumeration and 1 or 0, desc.rangesteps, table.concat(points, ";")))
  end
end

local insert = mode == "insert" and insert() or reload()
-- A few process cycles, so that the plug-in has run with what Ardour holds.
if not ARDOUR.LuaAPI.wait_for_process_callback(16, 3000) then error("the engine ran no process cycles") end
report(insert)

local byLabel = controls(insert)
for label, value in string.gmatch(os.getenv("KRV_SET") or "", "([^=,]+)=([^,]+)") do
  if byLabel[label] == nil then error("no control " .. label) end
  byLabel[label].control:set_value(tonumber(value), PBD.GroupControlDisposition.NoGroup)
end
if not ARDOUR.LuaAPI.wait_for_process_callback(16, 3000) then error("the engine ran no process cycles") end
Session:save_state("", false, false, false, false, false)
print(mode == "insert" and "saved" or "loaded")
close_session()
