// What the profile sidebar shows about each profile, worked out without
// widgets: which live local sessions belong to a local profile, the texts of
// the live badge, the stop button and the subtitles, and the pulse of the
// live dot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ternova_store.h"
#include "terminal/mux_manager.h"

namespace ternova {

/// Whether `session` belongs to the local profile `name`: its group is the
/// name, or it has no group and carries the name itself.
bool sessionBelongsToProfile(const trel::MuxSessionInfo& session, std::string_view name);

/// The sessions of `sessions` that belong to the local profile `name`, in list order.
std::vector<trel::MuxSessionInfo> liveSessionsForProfile(const std::vector<trel::MuxSessionInfo>& sessions,
                                                         std::string_view name);

/// "live" for fewer than two sessions, else "<count> live".
std::string liveBadgeText(std::size_t count);

/// "Stop background session" for one session, else "Stop all <count> background sessions".
std::string stopSessionsTooltip(std::size_t count);

/// The last "/"-separated part of the shell, then " • " and the working
/// directory when that is not blank.
std::string localProfileSubtitle(const LocalTerminalProfile& profile);

/// "Profiles (<count>)".
std::string profileCountText(std::size_t count);

/// The text shown when there is no profile at all.
inline constexpr std::string_view kNoProfilesText =
    "No profiles yet.\nUse + to add an SSH host, local terminal,\nor Orthodox File Manager.";

/// The live dot's pulse: one way takes this long, then it runs back.
inline constexpr std::int64_t kPulseHalfPeriodMs = 1100;
inline constexpr double kPulseLowOpacity = 0.35;
inline constexpr double kPulseHighOpacity = 1.0;

/// The ease-in-out curve (cubic Bézier 0.42, 0, 0.58, 1) at `t` in [0, 1].
double easeInOut(double t);

/// The dot's opacity `elapsedMs` after the pulse started: from 0.35 up to 1.0
/// in 1100 ms, back down in the next 1100 ms, and so on.
double pulsingDotOpacity(std::int64_t elapsedMs);

}  // namespace ternova
