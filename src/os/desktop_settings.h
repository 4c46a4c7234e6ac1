#pragma once
// Whether the desktop's proxy settings can hold values for this process, told from environment
// variables and the presence of a few files alone: reading the settings costs a process of its own,
// which a machine without desktop settings must not pay.
#include <string>

#include "env/environment.h"

namespace quillmoor::os {

// True when GNOME's proxy schema is installed and a settings store exists that could hold its
// values: for dconf, GIO's usual backend, the user's database or one named by the dconf profile;
// for the keyfile backend its file; never for the memory backend, which starts empty. `sysconf` is
// where the system's configuration lives (dconf's profiles and system databases).
bool desktop_settings_may_exist(const env::Environment& environment, const std::string& sysconf = "/etc");

}  // namespace quillmoor::os
