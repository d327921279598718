-- Run by tools/hosts/ardour-export in ardour7-lua: a new session on the Dummy
-- backend, a stereo track fed by the click generator, the plug-in added with
-- its defaults, and at once a 4 s export of the session (freewheeling), with
-- the reverb type automated from 1 to 3 at 2 s.
local work = os.getenv ("KVO_WORK")
local rate = 44100

local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
assert (backend, "no Dummy backend")
backend:set_device_name ("Silence")
backend:set_sample_rate (rate)
assert (AudioEngine:start (false) == 0, "the engine does not start")
assert (create_session (work .. "/session", "session", rate), "no session")

local track = Session:new_audio_track (2, 2, nil, 1, "Clicks", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true):front ()
local clicks = ARDOUR.LuaAPI.new_plugin (Session, "KVO Clicks", ARDOUR.PluginType.Lua, "")
assert (not clicks:isnil (), "the click generator was not found")
track:add_processor_by_index (clicks, 0, nil, true)

local reverb = ARDOUR.LuaAPI.new_plugin (Session, "QuarnelKVOstravelundReverb", ARDOUR.PluginType.LXVST, "")
assert (not reverb:isnil (), "the plug-in was not found (scanned?)")
track:add_processor_by_index (reverb, 1, nil, true)

-- Parameter 1 is the reverb type: 0 is type 1, 0.4 type 3.
local list, control_list = ARDOUR.LuaAPI.plugin_automation (reverb, 1)
assert (not list:isnil (), "no automation for the reverb type")
control_list:set_interpolation (Evoral.InterpolationStyle.Discrete)
control_list:add (Temporal.timepos_t (0), 0, false, false)
control_list:add (Temporal.timepos_t (2 * rate), 0.4, false, false)
reverb:to_automatable ():automation_control (Evoral.Parameter (ARDOUR.AutomationType.PluginAutomation, 0, 1), false):set_automation_state (ARDOUR.AutoState.Play)

local export = Session:simple_export ()
export:set_name ("export")
export:set_folder (work .. "/export")
export:set_range (0, 4 * rate)
assert (export:set_preset ("6d0f2a1e-6c3b-4f7e-9a51-2f4c1b7e9d10"), "no export preset")
assert (export:run_export (), "the export failed")
print ("exported " .. work .. "/export/export.wav")
io.stdout:flush ()
-- Ardour 7.3 corrupts its heap now and then when the exporter goes (also
-- without any plug-in): stop the engine and leave without closing anything.
AudioEngine:stop (false)
os.exit (0, false)
