// `hostlink lights`: the status LED's presets and brightness (channel 3).
#include <ostream>

#include "channels.h"
#include "command.h"

namespace hostlink::tool {
namespace {

// Longest wait for the sent commands to leave for the device before the run reports failure.
constexpr Millis kFlushMs = 2000;

int run_lights(Invocation& inv);

const Subcommand kLights{
    "lights", "preset NAME [--color RRGGBB] [--brightness PERCENT] [--hold] | brightness PERCENT [--hold]",
    "run an LED preset or set the LED's brightness",
    "Sends one command to the device's status lights.\n\n"
    "  preset NAME        run a preset: off, static, fade, rainbow, blink, notification\n"
    "    --color RRGGBB   its colour in hexadecimal (default ffffff; rainbow ignores it)\n"
    "    --brightness P   set the brightness (0 to 100) first, in the same connection\n"
    "  brightness PERCENT 0 to 100, kept across presets until the device restarts\n"
    "  --hold             keep the link open until Ctrl+C: the simulator restarts the device\n"
    "                     when the link closes, and with it the LED (not needed while\n"
    "                     hostlink serve holds the link, as under make run)\n\n"
    "Examples:\n"
    "  hostlink --socket S lights preset static --color ff0000 --hold\n"
    "  hostlink --socket S lights preset fade --color 00ff00 --brightness 30 --hold\n"
    "  hostlink --socket S lights brightness 30 --hold\n",
    run_lights};
const Registration kRegistration(kLights);

// Checks the whole command line first, gathering the frames in `commands` and the closing report
// in `what`, and connects only after that. A typing mistake therefore never opens a connection,
// which on the simulator would restart the device.
int run_lights(Invocation& inv) {
    std::vector<std::string> args = inv.args;
    // Flags and options are taken out before the words are counted: `preset fade --hold` must
    // leave exactly two entries in args for the size test below.
    bool hold = take_flag(args, "--hold");
    std::string color_text;
    bool color_given = false, colour_given = false;
    // Both spellings fill the same string, and the two flags are merged below, so the rest of the
    // function knows a single colour option.
    if(!take_option(args, "--color", color_text, &color_given) ||
       !take_option(args, "--colour", color_text, &colour_given)) {
        return usage_error(inv, kLights, "--color needs a colour as RRGGBB (for example ff0000)");
    }
    color_given = color_given || colour_given;
    std::string brightness_text;
    bool brightness_given = false;
    if(!take_option(args, "--brightness", brightness_text, &brightness_given)) {
        return usage_error(inv, kLights, "--brightness needs a percentage from 0 to 100");
    }
    if(args.empty()) return usage_error(inv, kLights, "say what to do: preset NAME or brightness PERCENT");

    std::vector<LightsCommand> commands;
    std::string what;
    if(args[0] == "preset") {
        if(args.size() != 2) return usage_error(inv, kLights, "preset takes one name: " + preset_names());
        LightsPreset preset;
        if(!parse_preset(args[1], preset)) {
            return usage_error(inv, kLights, "unknown preset '" + args[1] + "' (presets: " + preset_names() + ")");
        }
        // White stays in place when no colour was given; parse_color runs only on text the user
        // typed.
        Rgb color{0xFF, 0xFF, 0xFF};
        // A malformed colour is refused for every preset, including off and rainbow, whose report
        // then leaves the colour out.
        if(color_given && !parse_color(color_text, color)) {
            return usage_error(inv, kLights, "colour '" + color_text + "' is not RRGGBB in hexadecimal (for example ff0000)");
        }
        what = std::string("preset ") + preset_name(preset);
        if(preset != LightsPreset::Off && preset != LightsPreset::RainbowGradient) what += ", colour " + format_color(color);
        if(brightness_given) {
            /* each connection restarts the simulated device: both go in this one */
            long percent;
            // The range 0 to 100 also guarantees that the cast to uint8_t loses nothing.
            if(!parse_number(brightness_text, 0, 100, percent)) {
                return usage_error(inv, kLights, "--brightness takes a percentage from 0 to 100");
            }
            // Brightness goes into the list ahead of the preset, so the preset starts at the
            // wanted level. `preset fade --brightness 30` gives two commands: brightness 30, then
            // fade.
            commands.push_back(lights_set_brightness(static_cast<uint8_t>(percent)));
            what += ", brightness " + std::to_string(percent) + " %";
        }
        commands.push_back(lights_run_preset(preset, color));
    } else if(args[0] == "brightness") {
        long percent;
        // The size is tested first, so args[1] is read only when it exists.
        if(args.size() != 2 || !parse_number(args[1], 0, 100, percent)) {
            return usage_error(inv, kLights, "brightness takes a percentage from 0 to 100");
        }
        // Options that belong to preset are refused here rather than silently dropped.
        if(color_given) return usage_error(inv, kLights, "--color goes with preset, not brightness");
        if(brightness_given) return usage_error(inv, kLights, "--brightness goes with preset; say brightness PERCENT alone");
        commands.push_back(lights_set_brightness(static_cast<uint8_t>(percent)));
        what = "brightness " + std::to_string(percent) + " %";
    } else {
        return usage_error(inv, kLights, "unknown action '" + args[0] + "' (preset or brightness)");
    }

    std::unique_ptr<Link> link = inv.connect("lights", {}, false, false);
    if(!link) return kExitFailed;
    for(const LightsCommand& command : commands) {
        // Anything but the full size counts as failure and ends the run, so a preset is not sent
        // after its brightness command failed.
        if(link->send(kLightsChannel, command.data(), command.size(), inv.global.channel_wait_ms) != command.size()) {
            return channel_unavailable(inv, "lights", *link, kLightsChannel, inv.global.channel_wait_ms,
                                       "status_lights");
        }
    }
    // A completed send does not yet mean the bytes left the host. Without this wait the link could
    // close on return with the command still queued, and success would be printed too early.
    if(!link->flush(kFlushMs)) {
        inv.err << "hostlink lights: the command did not reach the line: " << link->status().message << "\n";
        return kExitFailed;
    }
    inv.out << "LED: " << what << "\n";
    inv.out.flush();
    if(hold) {
        inv.err << "Holding the link; Ctrl+C ends it.\n";
        // The body is empty because wait_while does the waiting. It returns at least every 100 ms
        // for a look at inv.stop, and the loop also ends once the link leaves the Ok state.
        while(!inv.stop && link->wait_while(LinkState::Ok, 100).ok()) {
        }
        // Separates the two ways out of the loop: a failed link is reported as an error, while
        // Ctrl+C is the normal end of --hold.
        if(link->status().failed()) return link_failed(inv, "lights", *link);
    }
    return kExitOk;
}

}  // namespace
}  // namespace hostlink::tool
