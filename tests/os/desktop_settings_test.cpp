/*
 * Checks table-driven whether desktop_settings_may_exist answers that a settings lookup is worth
 * making. For each row a small machine is built afresh in a scratch directory: the default schema
 * files first, then the row's files, then an environment whose paths point into that directory.
 * The environment and the configuration directory are both handed to the call, so a row describes
 * its whole machine through them. The answer is compared with the row's expectation.
 */
#include "os/desktop_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/scratch_dir.h"

namespace quillmoor::os {
namespace {

namespace fs = std::filesystem;
using quillmoor::testing::write_file;

// A machine in a directory: data directories, a home, the system's configuration. Every row
// starts with GNOME's proxy schema installed and no settings store anywhere.
TEST(DesktopSettings, LookedUpOnlyWhereAStoreCouldHoldValues) {
  const quillmoor::testing::ScratchDir scratch("desktop_settings_");
  const fs::path root = scratch.path();
  const std::string schemas = "share/glib-2.0/schemas/";
  struct Case {
    const char* name;
    // An entry is a path, optionally followed by a colon and the file's contents, in which "@"
    // also stands for the root. A leading "-" removes a file instead, such as one of the schema
    // files put there for every row.
    std::vector<std::string> files;            // made below the root; "fifo:" for a FIFO
    std::map<std::string, std::string> env;    // beside HOME and XDG_DATA_DIRS; "@" stands for the root
    // True means that a store could hold values, not that one does: a FIFO in the database's place
    // and an unrecognised backend both expect true.
    bool lookup;
  };
  // With a profile, what counts is the databases it names. One listing only system-db:site expects
  // false although home/.config/dconf/user exists, while a service-db line expects true with no
  // database file at all.
  const Case cases[] = {
      {"no store at all", {}, {}, false},
      {"the user's dconf database", {"home/.config/dconf/user"}, {}, true},
      {"... under XDG_CONFIG_HOME", {"config/dconf/user"}, {{"XDG_CONFIG_HOME", "@/config"}}, true},
      {"... as a FIFO: the lookup's time bound deals with it", {"fifo:home/.config/dconf/user"}, {}, true},
      {"no schema", {"home/.config/dconf/user"}, {{"XDG_DATA_DIRS", "@/elsewhere"}}, false},
      {"the schema's source without the compiled schemas", {"home/.config/dconf/user", "-share/glib-2.0/schemas/gschemas.compiled"}, {}, false},
      {"schema in GSETTINGS_SCHEMA_DIR", {"home/.config/dconf/user", "schemas/gschemas.compiled",
       "schemas/org.gnome.system.proxy.gschema.xml"}, {{"XDG_DATA_DIRS", "@/elsewhere"}, {"GSETTINGS_SCHEMA_DIR", "@/schemas"}}, true},
      {"memory backend", {"home/.config/dconf/user"}, {{"GSETTINGS_BACKEND", "memory"}}, false},
      {"keyfile backend with its file", {"home/.config/glib-2.0/settings/keyfile"}, {{"GSETTINGS_BACKEND", "keyfile"}}, true},
      {"keyfile backend without", {"home/.config/dconf/user"}, {{"GSETTINGS_BACKEND", "keyfile"}}, false},
      {"a backend of its own", {}, {{"GSETTINGS_BACKEND", "elsewhere"}}, true},
      {"a system database the profile names", {"etc/dconf/profile/user:user-db:user\n  system-db:site \t# the site's\n",
       "etc/dconf/db/site"}, {}, true},
      {"a database kept by dconf's service", {"etc/dconf/profile/user:service-db:keyfile/user\n"}, {}, true},
      {"the profile's databases all missing", {"etc/dconf/profile/user:user-db:user\nsystem-db:site\n"}, {}, false},
      {"a profile without the user's database", {"etc/dconf/profile/user:  system-db:site # only\n", "home/.config/dconf/user"}, {}, false},
      {"a profile in a data directory", {"share/dconf/profile/user:system-db:site", "etc/dconf/db/site"}, {}, true},
      {"DCONF_PROFILE by name", {"etc/dconf/profile/locked:file-db:@/db", "db"}, {{"DCONF_PROFILE", "locked"}}, true},
      {"DCONF_PROFILE by path", {"p:user-db:other", "home/.config/dconf/other"}, {{"DCONF_PROFILE", "@/p"}}, true},
      {"DCONF_PROFILE naming no profile: dconf reads nothing", {"home/.config/dconf/user"}, {{"DCONF_PROFILE", "missing"}}, false},
      {"the runtime profile", {"run/dconf.profile:system-db:site", "etc/dconf/db/site"}, {{"XDG_RUNTIME_DIR", "@/run"}}, true},
      {"a FIFO as the profile is not waited on", {"fifo:etc/dconf/profile/user", "home/.config/dconf/user"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from nothing, since a database or profile left by the previous row could turn an
    // expected false into true.
    fs::remove_all(root);
    fs::create_directories(root);
    write_file(root / (schemas + "gschemas.compiled"), "");
    write_file(root / (schemas + "org.gnome.system.proxy.gschema.xml"), "");
    auto place = [&](std::string text) {
      for (auto at = text.find('@'); at != std::string::npos; at = text.find('@')) text.replace(at, 1, root.string());
      return text;
    };
    for (std::string file : c.files) {
      // Both prefixes are tested before the split at a colon; otherwise
      // "fifo:etc/dconf/profile/user" would become a regular file named "fifo".
      if (file.starts_with("-")) {
        fs::remove(root / file.substr(1));
      } else if (file.starts_with("fifo:")) {
        // mkfifo makes no missing parent directories.
        fs::create_directories((root / file.substr(5)).parent_path());
        ASSERT_EQ(::mkfifo((root / file.substr(5)).c_str(), 0600), 0);
      } else {
        // Only the first colon separates, so "p:user-db:other" writes "user-db:other" to the file
        // p.
        const auto colon = file.find(':');
        write_file(root / file.substr(0, colon), colon == std::string::npos ? "" : place(file.substr(colon + 1)));
      }
    }
    std::map<std::string, std::string, std::less<>> variables{{"HOME", (root / "home").string()},
                                                               {"XDG_DATA_DIRS", (root / "share").string()}};
    // Assignment lets a row replace a default: XDG_DATA_DIRS set to "@/elsewhere" hides the schema
    // installed under share.
    for (const auto& [name, value] : c.env) variables[name] = place(value);
    EXPECT_EQ(desktop_settings_may_exist(env::fixed_environment(variables), (root / "etc").string()), c.lookup);
  }
}

}  // namespace
}  // namespace quillmoor::os
