// The Settings tab's audio section: device, sample rate, buffer size, monitor
// format, the device's warnings and the routing of monitor channels with the
// per-output test tone. All device work is the output's; this only calls it
// and mirrors what the output ends up using into the preferences.
#include "ui/panels/SettingsTab.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/output/AudioOutput.h"
#include "dsp/Downmix.h"
#include "model/UIState.h"
#include "platform/NumText.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Kit.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/TextFit.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace SettingsTab {

namespace {

// Sizes in frames. A requested size outside this list still shows in the combo's preview, with no
// row selected.
constexpr int kSetAudioBufferSizes[] = {32, 64, 128, 256, 512, 1024, 2048};
// Order must match MonitorFormat: FormatItems copies labels by position and SetAudioFormatRow
// casts the row index back to the enum. The assert below checks only the count.
constexpr const char* kSetAudioFormatLabels[] = {"Stereo", "5.1", "7.1.4", "Headphones (binaural)"};
static_assert(std::size(kSetAudioFormatLabels) == (size_t)MonitorFormat::COUNT);
constexpr const char* kSetAudioSpeakerIcon = "\xef\x80\xa8"; // U+F028

// Counts seconds only while the device list is open, since SetAudioDeviceRow returns before adding
// to it otherwise.
float s_deviceRefreshTimer = 0.0f;

// Falls back to 2 when the index names no listed device, which keeps Stereo selectable.
int SetAudioDeviceChannels()
{
    const AudioOutput& out = g_audioOutput;
    if (out.deviceIndex < 0 || out.deviceIndex >= (int)out.devices.size())
        return 2;
    return out.devices[(size_t)out.deviceIndex].outputChannels;
}

bool SetAudioSave() { return g_savePrefs ? g_savePrefs() : false; }

} // namespace

// c is the device's output count. With 2 outputs Stereo and Headphones are enabled, 6 adds 5.1 and
// 12 adds 7.1.4, so an 8-output device stops at 5.1. The binaural flag overrides state, because
// Headphones also stores state 2 and would otherwise mark 7.1.4 as well.
std::array<FormatItem, (size_t)MonitorFormat::COUNT> FormatItems(int c, int state, bool binaural)
{
    std::array<FormatItem, (size_t)MonitorFormat::COUNT> items;
    for (size_t i = 0; i < items.size(); i++)
        items[i].label = kSetAudioFormatLabels[i];
    items[0].enabled = c > 1;
    items[0].selected = !binaural && state == 0;
    items[1].enabled = c > 5;
    items[1].selected = !binaural && state == 1;
    items[2].enabled = c >= 12;
    items[2].selected = !binaural && state == 2;
    items[3].enabled = true;
    items[3].selected = binaural;
    return items;
}

// Binaural is tested first for the same reason as in FormatItems: its state is 2, which alone
// would read "7.1.4".
const char* FormatPreview(int state, bool binaural)
{
    if (binaural)
        return kSetAudioFormatLabels[3];
    return state == 1 ? "5.1" : state == 2 ? "7.1.4" : "Stereo";
}

// Stereo and Headphones ask for the device's own count within 2 to 12 rather than for two
// channels, so an 8-output device is asked for 8 and its other outputs stay available to the
// routing table.
int FormatRequestChannels(MonitorFormat choice, int c)
{
    switch (choice) {
    case MonitorFormat::Surround51: return 6;
    case MonitorFormat::Surround714: return 12;
    default: return std::clamp(c, 2, 12);
    }
}

// Turns a choice and the channel count actually opened into the state to store. A surround choice
// counts only when more than 2 channels came back; otherwise the outcome keeps its defaults. It
// touches no shared state, so ChooseFormat can call it once for the wish and once for the result.
FormatOutcome ApplyFormat(MonitorFormat choice, int reopened)
{
    FormatOutcome o;
    switch (choice) {
    case MonitorFormat::Surround51:
    case MonitorFormat::Surround714:
        if (reopened > 2)
            o.state = o.monitorLayout = choice == MonitorFormat::Surround51 ? 1 : 2;
        break;
    // Does not look at reopened: headphones work on a two-channel stream too.
    case MonitorFormat::Headphones:
        o.state = o.monitorLayout = 2;
        o.binaural = true;
        break;
    default: break;
    }
    return o;
}

// The order matters: stop the tone, publish the wanted state, reopen the stream, correct the state
// from what was opened, then apply the channel map and save.
void ChooseFormat(MonitorFormat choice)
{
    // The request names an output of the current stream, and reopening may change how many there
    // are; -1 means no tone.
    mixer.identifyRequest.store(-1, std::memory_order_relaxed);
    if (choice == MonitorFormat::Headphones)
        mixer.ConfigureBinaural(2);
    // The render sees the new state while the stream reopens; a fallback to
    // stereo is stored right after.
    FormatOutcome want = ApplyFormat(choice, 12);
    mixer.monitorBinaural.store(want.binaural, std::memory_order_relaxed);
    mixer.monitorLayout.store(want.state, std::memory_order_relaxed);
    const int reopened = g_audioOutput.SetMonitorChannels(FormatRequestChannels(choice, SetAudioDeviceChannels()));
    // If 7.1.4 was wanted but only 2 channels opened, this yields the default outcome.
    // monitorBinaural needs no second store, as that flag depends on the choice alone.
    const FormatOutcome got = ApplyFormat(choice, reopened);
    mixer.monitorLayout.store(got.state, std::memory_order_relaxed);
    ui.monitorLayout = got.monitorLayout;
    // Maps are kept per device and channel count, see ChmapKey, so this has to follow the
    // reopening.
    ApplyMonitorChannelMap();
    SetAudioSave();
}

// 512 frames at 48000 Hz read "512  (10.7 ms)". A rate below 1, as when none is known, counts as
// 48000 and avoids dividing by zero.
std::string BufferItemText(int frames, int rate)
{
    const double r = rate < 1 ? 48000.0 : (double)rate;
    return Num::CFormat("%d  (%.1f ms)", frames, frames * 1000.0 / r);
}

// An empty result means there is nothing to warn about: the sizes agree or one of them is not
// positive.
std::string BufferMismatchText(int actual, int asked)
{
    if (actual <= 0 || asked <= 0 || actual == asked)
        return std::string();
    return Num::CFormat("device is using %d samples, not %d", actual, asked);
}

// The preference takes the name the output reports after the change, not the name of the row
// picked, so it follows the device really in use. A name also survives a rescan that shifts the
// indices.
void ChooseDevice(int index)
{
    g_audioOutput.ChangeDevice(index);
    ui.audioDevice = g_audioOutput.CurrentDeviceName();
    ApplyMonitorChannelMap();
    SetAudioSave();
}

// Reads the request back from the output instead of saving the argument, so the preference matches
// whatever the output kept.
void ChooseBufferFrames(int frames)
{
    g_audioOutput.SetBufferFrames(frames);
    ui.audioBufferFrames = g_audioOutput.requestedBufferFrames;
    SetAudioSave();
}

// One label per routable channel: states 0 to 4 give 2, 6, 12, 4 and 8 rows. Binaural gives 2
// whatever the state, since its state of 2 would otherwise mean 12. In state 3 each row passes -1
// instead of its index, so all four share one label.
std::vector<const char*> RoutingRows(int state, bool binaural)
{
    int roles = 2;
    if (!binaural)
        roles = state == 1 ? 6 : state == 2 ? 12 : state == 4 ? 8 : state == 3 ? 4 : 2;
    std::vector<const char*> rows;
    for (int j = 0; j < roles; j++)
        rows.push_back(Downmix::RoleName(!binaural && state == 3 ? -1 : j));
    return rows;
}

// An empty name with 1 channel gives "default|2". The count is part of the key, so one device
// keeps separate maps for its different channel counts.
std::string ChmapKey(const std::string& deviceName, int channels)
{
    return (deviceName.empty() ? std::string("default") : deviceName) + "|" + std::to_string(channels < 2 ? 2 : channels);
}

// A stored entry outside the m outputs falls back to the row's own number: with m = 6, entry 9 in
// row 2 gives 2.
int RoutedOutput(int entry, int row, int m) { return entry >= 0 && entry < m ? entry : row; }

// Moves a row to another output and takes a running test tone along. The old output must be read
// before the store, as it tells whether the tone belongs to this row: moving row 0 from output 0
// to 3 shifts a tone on 0 to 3, while a tone on 5 stays.
void RouteRow(int row, int output, int m)
{
    if (row < 0 || row >= AudioMixerState::kMeterChannels)
        return;
    const int was = RoutedOutput(mixer.monitorChannelMap[row].load(std::memory_order_relaxed), row, m);
    mixer.monitorChannelMap[row].store(output, std::memory_order_relaxed);
    // The exchange overwrites its first argument on failure, hence the separate copy.
    int expected = was;
    mixer.identifyRequest.compare_exchange_strong(expected, output, std::memory_order_relaxed);
}

// There is a single request, so starting a tone on one output ends the tone on another.
void ToggleTone(int output)
{
    const bool on = mixer.identifyRequest.load(std::memory_order_relaxed) == output;
    mixer.identifyRequest.store(on ? -1 : output, std::memory_order_relaxed);
}

// Resets all kMeterChannels entries to themselves, including those beyond the rows on show.
void ResetRouting()
{
    for (int k = 0; k < AudioMixerState::kMeterChannels; k++)
        mixer.monitorChannelMap[k].store(k, std::memory_order_relaxed);
}

// Saves only the first n entries under the key, with n clamped so the reads stay inside the
// mixer's array.
void StoreRouting(const std::string& key, int n)
{
    n = std::clamp(n, 0, AudioMixerState::kMeterChannels);
    std::vector<int> map((size_t)n);
    for (int k = 0; k < n; k++)
        map[(size_t)k] = mixer.monitorChannelMap[k].load(std::memory_order_relaxed);
    g_audioOutput.monitorChannelMaps[key] = std::move(map);
    SetAudioSave();
}

namespace {

// Popups at least as wide as their combo and at most the panel.
void SetAudioPopupWidth(float comboWidth, float panelWidth)
{
    // The inner max keeps the upper limit from falling below the lower one when the panel is
    // narrower than the combo.
    ImGui::SetNextWindowSizeConstraints(ImVec2(comboWidth, 0), ImVec2(std::max(comboWidth, panelWidth), FLT_MAX));
}

void SetAudioDeviceRow(float width)
{
    AudioOutput& out = g_audioOutput;
    const float F = ImGui::GetFontSize();
    const float labelW = ImGui::CalcTextSize("Device").x + ImGui::GetStyle().ItemInnerSpacing.x;
    const float comboW = std::max(40.0f, std::min(22.0f * F, width - labelW - 16.0f));
    const bool valid = out.deviceIndex >= 0 && out.deviceIndex < (int)out.devices.size();
    const std::string preview = valid ? out.devices[(size_t)out.deviceIndex].name : std::string("Default");
    ImGui::SetNextItemWidth(comboW);
    SetAudioPopupWidth(comboW, width);
    if (!ImGui::BeginCombo("Device##dev", preview.c_str()))
        return;
    // Enumerating probes every device (slow on ALSA): only when the list is
    // seen, on opening and every few seconds while it stays open.
    s_deviceRefreshTimer += ImGui::GetIO().DeltaTime;
    // The rescan comes before the loop, which takes references into the list and must not see it
    // replaced midway.
    if (ImGui::IsWindowAppearing() || s_deviceRefreshTimer > kDeviceRefreshSeconds) {
        out.RescanDevices();
        s_deviceRefreshTimer = 0.0f;
    }
    int chosen = -1;
    for (int i = 0; i < (int)out.devices.size(); i++) {
        const AudioDevice& d = out.devices[(size_t)i];
        // The index after "##" is hidden by ImGui but keeps the IDs of equally named devices
        // apart.
        const std::string label = d.name + (d.isDefault ? " (Default)" : "") + "##d" + std::to_string(i);
        const bool current = i == out.deviceIndex;
        if (ImGui::Selectable(label.c_str(), current))
            chosen = i;
        if (current)
            ImGui::SetItemDefaultFocus();
    }
    ImGui::EndCombo();
    // Applied only after the popup is closed, so the device list and index stay put while rows are
    // drawn.
    if (chosen >= 0)
        ChooseDevice(chosen);
}

void SetAudioBufferRow(float comboW, float width)
{
    const AudioOutput& out = g_audioOutput;
    const int asked = out.requestedBufferFrames;
    const std::string preview = asked < 1 ? std::string("-") : std::to_string(asked);
    ImGui::SetNextItemWidth(comboW);
    SetAudioPopupWidth(comboW, width);
    // 0 can stand for "nothing picked" because every offered size is positive.
    int chosen = 0;
    if (ImGui::BeginCombo("##audiobuf", preview.c_str())) {
        for (int n : kSetAudioBufferSizes)
            if (ImGui::Selectable(BufferItemText(n, out.streamRate).c_str(), n == asked))
                chosen = n;
        ImGui::EndCombo();
    }
    ImGui::SameLine();
    ImGui::TextUnformatted("Buffer Size");
    if (chosen > 0)
        ChooseBufferFrames(chosen);
}

void SetAudioFormatRow(float comboW, float width)
{
    const int state = mixer.monitorLayout.load(std::memory_order_relaxed);
    const bool binaural = mixer.monitorBinaural.load(std::memory_order_relaxed);
    ImGui::SetNextItemWidth(comboW);
    SetAudioPopupWidth(comboW, width);
    int chosen = -1;
    if (ImGui::BeginCombo("Format##mon", FormatPreview(state, binaural))) {
        const auto items = FormatItems(SetAudioDeviceChannels(), state, binaural);
        for (size_t i = 0; i < items.size(); i++) {
            // A disabled row cannot be clicked, so ChooseFormat receives only formats the device
            // has enough outputs for.
            ImGui::BeginDisabled(!items[i].enabled);
            if (ImGui::Selectable(items[i].label, items[i].selected))
                chosen = (int)i;
            ImGui::EndDisabled();
        }
        ImGui::EndCombo();
    }
    if (chosen >= 0)
        ChooseFormat((MonitorFormat)chosen);
}

void SetAudioRouting()
{
    const AudioOutput& out = g_audioOutput;
    const int m = out.streamChannels;
    // With two outputs or fewer no table is drawn. The row count comes from the monitor format,
    // while m, the outputs each row can pick, comes from the open stream.
    if (m <= 2)
        return;
    const float F = ImGui::GetFontSize();
    const std::vector<const char*> rows = RoutingRows(mixer.monitorLayout.load(std::memory_order_relaxed),
                                                      mixer.monitorBinaural.load(std::memory_order_relaxed));
    const std::string key = ChmapKey(out.CurrentDeviceName(), m);
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(Col::TextDim));
    ImGui::TextUnformatted("Output routing");
    ImGui::PopStyleColor();

    const ImGuiStyle& st = ImGui::GetStyle();
    const float comboW = std::max(52.0f, 3.8f * F);
    const float buttonW = ImGui::CalcTextSize(kSetAudioSpeakerIcon).x + 2.0f * st.FramePadding.x;
    float roleW = 0.0f;
    for (const char* r : rows)
        roleW = std::max(roleW, ImGui::CalcTextSize(r).x);
    // The widest role name sets the column pitch, so the three columns line up on every line.
    const float pitch = comboW + buttonW + roleW + 2.0f * st.ItemSpacing.x + 1.5f * F;
    const float x0 = ImGui::GetCursorPosX();

    bool changed = false;
    for (int j = 0; j < (int)rows.size(); j++) {
        ImGui::PushID(j);
        // Rows 0, 3, 6 and so on start a new line; row 4 lands in the second column of the second
        // line.
        if (j % 3 != 0)
            ImGui::SameLine(x0 + (float)(j % 3) * pitch);
        const int o = RoutedOutput(mixer.monitorChannelMap[j].load(std::memory_order_relaxed), j, m);
        ImGui::SetNextItemWidth(comboW);
        char preview[16];
        // Outputs are counted from 0 inside and shown from 1.
        snprintf(preview, sizeof preview, "%d", o + 1);
        if (ImGui::BeginCombo("##map", preview)) {
            for (int k = 0; k < m; k++) {
                char item[16];
                snprintf(item, sizeof item, "%d", k + 1);
                if (ImGui::Selectable(item, k == o)) {
                    RouteRow(j, k, m);
                    changed = true;
                }
            }
            ImGui::EndCombo();
        }
        ImGui::SameLine();
        const bool toneHere = mixer.identifyRequest.load(std::memory_order_relaxed) == o;
        // The latch is a global, so it is set for this one button and then put back to leave later
        // buttons unaffected.
        const bool savedLatched = g_capLatched;
        g_capLatched = toneHere;
        const std::string button = std::string(kSetAudioSpeakerIcon) + "##idt";
        const bool clicked = Kit::Button(button.c_str());
        g_capLatched = savedLatched;
        NoteRect("tone" + std::to_string(j));
        if (ImGui::IsItemHovered())
            ThemedTooltip("%s", toneHere ? "Stop test tone" : "Test tone");
        if (clicked)
            ToggleTone(o);
        ImGui::SameLine();
        ImGui::TextUnformatted(rows[(size_t)j]);
        ImGui::PopID();
    }
    if (Kit::Button("Reset map##rstmap")) {
        ResetRouting();
        changed = true;
    }
    // Rerouting and reset both take effect in the mixer at once; the map is written to the
    // preferences once, after the whole table.
    if (changed)
        StoreRouting(key, (int)rows.size());
}

} // namespace

void DrawAudioSection(float width)
{
    AudioOutput& out = g_audioOutput;
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(Col::TextDim));
    ImGui::TextUnformatted("Audio");
    ImGui::PopStyleColor();

    ComboStyle comboStyle;
    const ImGuiStyle& st = ImGui::GetStyle();
    // Sized to the longest format label plus padding and arrow, leaving 140 pixels for the text on
    // the right but never going under 40.
    const float comboW = std::max(
        40.0f, std::min(ImGui::CalcTextSize("Headphones (binaural)").x + 2.0f * st.FramePadding.x + ImGui::GetFrameHeight(),
                        width - 140.0f));
    if (!out.devices.empty()) {
        SetAudioDeviceRow(width);
        ImGui::SetNextItemWidth(comboW);
        // The rate is display only: a disabled combo keeps it in line with its neighbours.
        ImGui::BeginDisabled();
        char rate[32];
        snprintf(rate, sizeof rate, "%d Hz", (int)out.streamRate);
        if (ImGui::BeginCombo("##audiosr", rate))
            ImGui::EndCombo();
        NoteRect("rate");
        ImGui::EndDisabled();
        ImGui::SameLine();
        ImGui::TextUnformatted("Sample Rate");
        SetAudioBufferRow(comboW, width);
    }
    SetAudioFormatRow(comboW, width);

    // RtAudio 5 reports no current hardware rate (deviceRate stays 0), so the
    // resampling warning shows only where a back end does.
    const std::string mismatch = BufferMismatchText(out.bufferFrames, out.openedBufferFrames);
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(Col::Warning));
    if (!mismatch.empty()) {
        ImGui::TextUnformatted(mismatch.c_str());
        NoteRect("warning");
    }
    if (out.deviceRate > 0 && out.deviceRate != out.streamRate)
        ImGui::Text("device is at %d Hz - the system is resampling", (int)out.deviceRate);
    ImGui::PopStyleColor();

    // Drawn last and from fresh values, so a device or format picked above already shapes the
    // table in this frame.
    SetAudioRouting();
}

} // namespace SettingsTab
