#pragma once

// Receiving an installer from the page in Base64 chunks, and starting it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelto/runtime/command.h"
#include "kelto/runtime/gobject_ptr.h"
#include "kelto/runtime/result.h"

typedef struct _GAppLaunchContext GAppLaunchContext;

namespace kelto::update {

// How this copy of the program was installed, which decides the updates it
// takes: a Flatpak or a Snap is updated by its store, an AppImage by an
// AppImage, a Debian package by a Debian package. Unknown (a build tree, a
// copy put somewhere by hand) takes any kind.
enum class InstallMode { Unknown, AppImage, DebianPackage, Flatpak, Snap };

// Where install_mode() looks; an empty field is the system's own place.
struct InstallPlaces {
  std::string flatpak_marker;  // the file a Flatpak has: /.flatpak-info
};

// A Flatpak by its marker; a Snap by $SNAP, which the start keeps only for a
// mounted snap; an AppImage by $APPIMAGE naming what runs; a Debian package
// when the package manager ("dpkg-query --listfiles", found on PATH) lists
// this program's executable among the package's files; else Unknown.
// `found` is called from the calling thread's default main context once the
// package manager has answered, or at once when it need not be asked.
using InstallModeFound = std::function<void(InstallMode)>;
void find_install_mode(const InstallPlaces& places, InstallModeFound found);
// The same, waiting for the package manager: for a thread that may wait.
InstallMode install_mode(const InstallPlaces& places);

// Staging directory: "kelto-update" in $TMPDIR, else in /tmp.
std::filesystem::path default_staging_directory();

// How the update commands run beyond what the page asks; the program sets
// the places and leaves the rest at their defaults.
struct UpdateOptions {
  InstallPlaces places;
  // The private folder a download is staged in, which the begin makes;
  // empty: default_staging_directory() at each begin.
  std::filesystem::path staging_directory;
  // Runs after every check passed, right before an installer starts (for a
  // Debian package: before it is handed over). Tests change the staged file
  // there, to show that what starts is what was checked.
  std::function<void()> before_start;
};

// The one download of the process. Every field is read and written with
// `mutex` held, except `options`, set before the first call and only read.
struct UpdateSlot {
  UpdateOptions options;
  std::mutex mutex;
  std::optional<std::filesystem::path> path;  // absent: no download in progress
  std::uint64_t total = 0;                    // announced size, 0 for none
  std::uint64_t received = 0;                 // bytes appended since begin
  // The minisign signature text the page sent with its install call, in a
  // build that requires signed installers; the install takes it out.
  std::optional<std::string> signature;
  // The private copy of this download's Debian package that was handed to
  // the desktop's application (its directory), so a repeated install reuses it instead of
  // leaving another copy behind. A begin forgets it.
  std::optional<std::filesystem::path> package_copy;
};

// Payload of every "kelto://update-progress" event.
struct UpdateProgress {
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::int32_t percent = 0;
  // {"received":R,"total":T,"percent":P}, keys in this order, no blanks.
  std::string to_json() const;
};

enum class InstallerKind { WindowsExecutable, WindowsInstaller, AppImage, DebianPackage };

inline constexpr std::string_view kProgressEvent = "kelto://update-progress";

// --- Pure rules -----------------------------------------------------------

// The page's file name reduced to a safe installer name, or "bad installer
// name" / "unsupported installer kind".
Result<std::string> installer_name(std::string_view filename);
// Kind of an already sanitised installer name (by lower-case suffix).
std::optional<InstallerKind> installer_kind(std::string_view name);
// One-pass Base64 decoding: blanks skipped, "=" ends decoding, any other
// foreign byte fails with "bad base64".
Result<std::vector<std::uint8_t>> decode_base64(std::string_view data);
// True when decode_base64 would succeed: no foreign byte before the first
// "=". A flat scan, so a chunk can be refused before anything is written.
bool is_valid_base64(std::string_view data);
// The number of bytes decode_base64 would give, or nothing when it would
// fail. The same flat scan.
std::optional<std::uint64_t> decoded_size(std::string_view data);
// The longest chunk text that a chunk call takes.
inline constexpr std::size_t kMaxChunkText = std::size_t{64} << 20;
// The same decoding, handed to `emit` a buffer at a time (`buffer` must hold
// at least 3 bytes), so a large chunk never needs its whole output in
// memory. False when `emit` stopped it or a foreign byte was met.
bool decode_base64_in_pieces(std::string_view data, std::span<std::uint8_t> buffer,
                             const std::function<bool(std::span<const std::uint8_t>)>& emit);
// 0..100 when total != 0, -1 otherwise.
std::int32_t progress_percent(std::uint64_t received, std::uint64_t total);

// How many leading bytes of a staged file the content checks look at.
inline constexpr std::size_t kInstallerPrefixSize = 68;
// An ELF executable or shared object carrying the AppImage mark (type 1 or
// 2) in its identification bytes.
bool is_appimage(std::span<const std::uint8_t> prefix);
// An ar archive whose first member is "debian-binary".
bool is_debian_package(std::span<const std::uint8_t> prefix);
// "not an AppImage" / "not a Debian package" when the first bytes do not
// show what the name claims. Windows installers are not looked into.
Result<Unit> check_installer_content(InstallerKind kind, std::span<const std::uint8_t> prefix);

// --- Commands -------------------------------------------------------------

using ProgressSink = std::function<void(const UpdateProgress&)>;
// Ends the running application; kept by the exit's own thread.
using ExitRequest = runtime::ExitHandle;
// Between a successful start and the exit request, unless the application
// runs with a wait of its own (ExitHandle::exit_delay()).
inline constexpr std::chrono::milliseconds kExitDelay{900};

// Fails at once, staging nothing, for a copy its store updates (a Flatpak, a
// Snap) and for an installer of another kind than the copy was installed as.
// Fails with "not enough free space for the download", leaving the slot and
// any earlier download as they were, when `total` would not fit.
// begin_installed_as() takes the copy's install mode as found already;
// begin() finds it first and waits for the package manager meanwhile;
// begin_when_found() asks it without waiting and answers `begun` from the
// main loop (or at once when it need not be asked): the page's call.
Result<std::string> begin_installed_as(UpdateSlot& slot, InstallMode mode, std::string_view filename,
                                       std::uint64_t total);
Result<std::string> begin(UpdateSlot& slot, std::string_view filename, std::uint64_t total);
using BeginAnswer = std::function<void(Result<std::string>)>;
void begin_when_found(UpdateSlot& slot, std::string filename, std::uint64_t total, BeginAnswer begun);
// Appends one decoded chunk; on success calls `progress` once, after the
// slot's mutex is released, and returns the new received count. A text
// longer than kMaxChunkText is refused before anything else is looked at;
// one that would take `received` past a non-zero announced total is
// refused before anything is written; without an announced total, a chunk larger than the free space is refused
// before anything is written; a write that fails half-way is cut back, so
// the file always holds exactly `received` bytes.
Result<std::uint64_t> chunk(UpdateSlot& slot, std::string_view data, const ProgressSink& progress);
// The minisign public key this build was made with (the base64 line of a
// .pub file); empty when installers need no signature.
std::string_view compiled_public_key();

// Asks the running application to stop answering for its identity on the
// desktop, so that the program about to start comes up on its own.
using IdentityRelease = std::function<void()>;

struct InstallOptions {
  // When not empty, the installer must carry a minisign signature by this
  // key, and `signature` holds the text of its .minisig file. Its trusted
  // comment must name the staged file and a version newer than
  // `running_version`.
  std::string_view public_key;
  std::optional<std::string> signature;
  std::string_view running_version;
  // Called once every check has passed, right before the installer starts
  // (for a Debian package: once the desktop's application took it).
  IdentityRelease release_identity;
  // What the desktop's application for packages is started with (the
  // display, a startup notice); null: GIO's plain context.
  runtime::GObjectPtr<GAppLaunchContext> launch_context;
};

// Opens the staged file once and checks it through that descriptor (size,
// content, signature), then starts exactly what was checked, by kind:
// - an AppImage from the descriptor itself; when this program is itself the
//   AppImage that $APPIMAGE names, that file is first replaced with the
//   checked one and the new file starts, so the next start is the new
//   version too;
// - a Debian package from a private copy handed to the desktop's default
//   application for Debian packages, which GIO finds and starts, and only
//   when there is one and its start was made;
// - the Windows kinds from the descriptor, with their silent-update flags.
// On a successful start it requests exit code 0 from a thread of its own
// kExitDelay later and answers the staging file's path. The answer comes
// once, after the slot's lock is released: at once for every kind but the
// Debian package, whose answer comes from the main loop when the desktop's
// application has taken it (or not).
using InstallAnswer = std::function<void(Result<std::string>)>;
void install(UpdateSlot& slot, ExitRequest request_exit, InstallOptions options, InstallAnswer answer);
// The command body: the compiled-in key, the signature from the slot, this
// program's version, and the application's launch context.
void install(UpdateSlot& slot, ExitRequest request_exit, IdentityRelease release_identity,
             runtime::GObjectPtr<GAppLaunchContext> launch_context, InstallAnswer answer);

}  // namespace kelto::update
