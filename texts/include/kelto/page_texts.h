#pragma once

// Every text a page can receive from the native side: the rejection messages
// of page calls and the texts inside them.
//
// Why they read as they do: they are a contract, not prose. The panel was
// written against these exact strings. Pages and the panel's code compare
// some of them (the refusal and not-found forms tell a page that a command is
// not there for it; the update texts decide what the panel tells the user
// about a download); others reach the panel and are ignored (the desktop
// bridge swallows every speech failure), but stay as they are so that no page
// sees a difference. Change none of them, not even a letter's case, and put
// a new text here rather than in the code that sends it.
//
// Texts that carry an operating-system error end in "(os error N)"
// (kelto/runtime/os_error.h).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelto::page_texts {

// --- The call channel and the access check ---------------------------------

// A call the access rules do not permit.
inline std::string refused(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}
// A permitted call for a command that neither the runtime nor the
// application has.
inline std::string not_found(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}
// Arguments nested deeper than the runtime reads.
inline std::string nested_too_deep(std::string_view command, std::size_t levels) {
  return "the arguments of " + std::string(command) + " nest deeper than " + std::to_string(levels) + " levels";
}
inline constexpr char kMalformedCall[] = "malformed page call";
inline constexpr char kCommandFailed[] = "the command failed";
inline constexpr char kNoAnswer[] = "command produced no answer";
// The page-side API's own rejection when no answer came back at all.
inline constexpr char kUnreachable[] = "the call could not reach the application";
// The most one part of a page call (its JSON text, one large string or its
// bytes) may hold; the web process refuses a larger call before it is sent.
inline constexpr std::size_t kLongestCallPart = std::size_t{64} << 20;
inline constexpr char kCallTooLarge[] = "call too large: at most 64 MiB in one argument";

// --- Events ------------------------------------------------------------------

inline constexpr char kInvalidEventName[] = "invalid event name";
// A page's emit of a name under the native prefix.
inline std::string native_event(std::string_view event) {
  return "event " + std::string(event) + " is sent by the application only; pages cannot emit it";
}

// --- Command arguments ---------------------------------------------------------

// "invalid args `KEY` for command `COMMAND`: DETAIL", the one form of every
// argument failure. The JSON value in a detail is described by
// bridge::describe_json_value.
inline std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(detail);
  return text;
}
inline std::string missing_key(std::string_view command, std::string_view key) {
  std::string detail = "command ";
  detail.append(command).append(" missing required key ").append(key);
  return detail;
}
inline std::string bytes_payload(std::string_view command, std::string_view key) {
  std::string detail = "command ";
  detail.append(command).append(" expected a value for key ").append(key).append(
      " but the IPC call used a bytes payload");
  return detail;
}
// A value of the wrong JSON type, and one of the right type out of range.
inline std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
inline std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
// What an argument should have been.
inline constexpr char kExpectString[] = "a string";
inline constexpr char kExpectFloat[] = "f32";
inline constexpr char kExpectCount[] = "u64";

// Faults of the command table's wiring; a page sees them only if the
// application is built wrong.
inline constexpr char kNoUpdateState[] = "update state is not registered";
inline std::string internal_error(std::string_view what) { return "internal error: " + std::string(what); }
inline constexpr char kUnknownException[] = "unknown exception";

// --- Speech ------------------------------------------------------------------

inline constexpr char kNoSpeech[] = "no tts backend";
// A short program a speech command waits for (`which`, the cancel step)
// did not finish in time and was stopped.
inline std::string speech_timed_out(std::string_view program, long long milliseconds) {
  return std::string(program) + " did not answer within " + std::to_string(milliseconds) +
         " ms and was stopped; speech is not available now";
}

// --- Update --------------------------------------------------------------------

inline constexpr char kBadInstallerName[] = "bad installer name";
inline constexpr char kUnsupportedInstaller[] = "unsupported installer kind";
inline constexpr char kNoRoom[] = "not enough free space for the download";
inline constexpr char kBadBase64[] = "bad base64";
inline constexpr char kNoDownload[] = "no download in progress";
inline constexpr char kIncompleteDownload[] = "incomplete download";
inline constexpr char kSizeMismatch[] = "size mismatch";
inline constexpr char kShortWrite[] = "failed to write whole buffer";
inline constexpr char kChunkTooLarge[] = "chunk too large: at most 64 MiB of Base64 text per chunk";
// A chunk that would take the download past the size its begin announced.
inline std::string past_announced_size(std::uint64_t received, std::uint64_t chunk, std::uint64_t total) {
  return "chunk refused: " + std::to_string(received) + " bytes received and " + std::to_string(chunk) +
         " more would pass the announced size of " + std::to_string(total) + " bytes";
}
// A Debian package goes to the desktop's application for packages, and only
// when it has one that takes it.
inline constexpr char kNoPackageOpener[] = "no application on this desktop opens Debian packages";
inline std::string package_handler_failed(std::string_view reason) {
  return "the desktop's application for packages did not take the package: " + std::string(reason);
}
// How the copy was installed decides what it takes.
inline std::string updated_by_store(std::string_view store) {
  return "this copy was installed from " + std::string(store) +
         " and is updated by its store, not by the application";
}
inline constexpr char kAppImageTakesAppImage[] = "this copy runs as an AppImage and takes only an AppImage update";
inline constexpr char kPackageTakesPackage[] =
    "this copy was installed from a Debian package and takes only a Debian package update";
inline constexpr char kNoPrivateCopyPlace[] = "no private folder for a copy of the package";
// The installer's first bytes do not show what its name claims.
inline constexpr char kNotAppImage[] = "not an AppImage";
inline constexpr char kNotDebianPackage[] = "not a Debian package";

// The staging directory, when someone else could change what is in it.
inline std::string unsafe_staging_directory(std::string_view dir, std::string_view reason) {
  return "unsafe staging directory " + std::string(dir) + ": " + std::string(reason);
}
inline constexpr char kIsSymbolicLink[] = "is a symbolic link";
inline constexpr char kIsNotDirectory[] = "is not a directory";
inline constexpr char kOwnedByOther[] = "is owned by another user";
inline constexpr char kWritableByOthers[] = "is writable by group or others";
inline constexpr char kChangedWhileChecked[] = "changed while being checked";

// Signatures, in a build that requires signed installers. Every failure of
// the signature itself begins "bad signature".
inline constexpr char kMissingSignature[] = "missing signature";
inline constexpr char kBadPublicKey[] = "bad public key";
inline constexpr char kSignatureNotMinisign[] = "bad signature: not in minisign format";
inline constexpr char kNoCryptography[] = "bad signature: no cryptography library";
inline constexpr char kSignatureOtherKey[] = "bad signature: made with another key";
inline constexpr char kSignatureMismatch[] = "bad signature: does not match the installer";
inline constexpr char kTrustedCommentAltered[] = "bad signature: trusted comment altered";
inline constexpr char kSignatureLegacyForm[] = "bad signature: legacy form, only prehashed signatures are taken";
inline constexpr char kSignatureAlgorithmAltered[] = "bad signature: algorithm bytes altered";
// The trusted comment must say which file and which version it vouches for.
inline constexpr char kSignatureNamesNoFile[] = "bad signature: trusted comment names no file";
inline constexpr char kSignatureNamesNoVersion[] = "bad signature: trusted comment names no version";
inline constexpr char kSignatureForOtherFile[] = "bad signature: made for another file";
inline constexpr char kSignatureNotNewer[] = "bad signature: not newer than the running version";

}  // namespace kelto::page_texts
