/*
 * Derives the profile sidebar's texts, session matching and dot animation from plain values,
 * keeping no state between calls. Session matching runs through one predicate, and the size of the
 * filtered list suits the count that the badge and tooltip texts take. The dot's opacity depends
 * on elapsed time alone, passed through a triangle wave and then an easing curve.
 */
#include "core/profile_rows.h"
#include "base/text.h"

#include <algorithm>
#include <cmath>

namespace ternova {

bool sessionBelongsToProfile(const trel::MuxSessionInfo& session, std::string_view name) {
  // A group overrules the name: a session named "web" in group "api" belongs to "api" and not to
  // "web".
  if (session.group) return *session.group == name;
  return session.name == name;
}

std::vector<trel::MuxSessionInfo> liveSessionsForProfile(const std::vector<trel::MuxSessionInfo>& sessions,
                                                         std::string_view name) {
  std::vector<trel::MuxSessionInfo> found;
  for (const trel::MuxSessionInfo& session : sessions) {
    if (sessionBelongsToProfile(session, name)) found.push_back(session);
  }
  return found;
}

std::string liveBadgeText(std::size_t count) {
  if (count < 2) return "live";
  return std::to_string(count) + " live";
}

std::string stopSessionsTooltip(std::size_t count) {
  if (count == 1) return "Stop background session";
  return "Stop all " + std::to_string(count) + " background sessions";
}

std::string localProfileSubtitle(const LocalTerminalProfile& profile) {
  std::string_view shell = profile.shell;
  std::size_t slash = shell.rfind('/');
  // "/bin/zsh" has its last slash at index 4, so substr(5) gives "zsh"; a shell without a slash is
  // used whole.
  std::string subtitle(slash == std::string_view::npos ? shell : shell.substr(slash + 1));
  std::string_view directory = trel::trimAsciiSpace(profile.workingDirectory);
  if (!directory.empty()) {
    subtitle += " \u2022 ";
    subtitle += directory;
  }
  return subtitle;
}

std::string profileCountText(std::size_t count) {
  return "Profiles (" + std::to_string(count) + ")";
}

double easeInOut(double t) {
  t = std::clamp(t, 0.0, 1.0);
  // x(s) = 3(1-s)^2 s 0.42 + 3(1-s) s^2 0.58 + s^3, y(s) likewise with 0 and 1:
  // find s for x = t by bisection (x is increasing), then give y(s).
  auto bezier = [](double s, double p1, double p2) {
    double u = 1 - s;
    return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
  };
  double low = 0;
  double high = 1;
  // Forty halvings shrink the interval to 2^-40, about 1e-12, so the loop needs no tolerance test.
  // For t = 0.5 it closes in on s = 0.5, where the result is 0.5.
  for (int i = 0; i < 40; ++i) {
    double mid = (low + high) / 2;
    if (bezier(mid, 0.42, 0.58) < t) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return bezier((low + high) / 2, 0.0, 1.0);
}

double pulsingDotOpacity(std::int64_t elapsedMs) {
  std::int64_t period = 2 * kPulseHalfPeriodMs;
  // The second modulo keeps the phase in [0, period) for negative times too: -100 gives 2100. At
  // both 550 and 1650 ms t is 0.5, so the opacity is 0.35 + 0.65 * 0.5 = 0.675.
  std::int64_t phase = ((elapsedMs % period) + period) % period;
  double t = phase <= kPulseHalfPeriodMs ? static_cast<double>(phase) / kPulseHalfPeriodMs
                                         : static_cast<double>(period - phase) / kPulseHalfPeriodMs;
  return kPulseLowOpacity + (kPulseHighOpacity - kPulseLowOpacity) * easeInOut(t);
}

}  // namespace ternova
