ardour {
	["type"]    = "dsp",
	name        = "KVO Clicks",
	category    = "Utility",
	license     = "MIT",
	author      = "QuarnelAudioTools",
	description = [[Full-scale clicks on both channels at 0, 1, 2.5 and 3 s of the rolling transport, silence otherwise: the input of tools/hosts/ardour-export]]
}

function dsp_ioconfig ()
	return { { audio_in = 2, audio_out = 2 } }
end

local rate = 44100
function dsp_init (r)
	rate = r
end

function dsp_run (ins, outs, n_samples)
	local a = {}
	for s = 1, n_samples do a[s] = 0 end
	if Session:transport_rolling () then
		local pos = Session:transport_sample ()
		for _, click in ipairs ({ 0, rate, rate * 5 // 2, 3 * rate }) do
			if click >= pos and click < pos + n_samples then a[click - pos + 1] = 1.0 end
		end
	end
	for c = 1, #outs do outs[c]:set_table (a, n_samples) end
end
