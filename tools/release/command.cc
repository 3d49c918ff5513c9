/*
 * Turns an argument list into one of two actions, making a key pair or signing a program file. Run
 * binds the options to local variables, lets ParseCommandLine fill them or settle the call with a
 * status, and passes the values to Keygen or Sign. Both stop at their first error, which Failed
 * prints and turns into status 1. The streams come from the caller, so a test can run the command
 * in its own process.
 */
#include "command.h"

#include <optional>

#include "common/command_line.h"
#include "core/file_util.h"
#include "crypto/ecdsa_signing.h"
#include "platform/program_file.h"
#include "release.h"

namespace korvane::release {
namespace {

// Shared by the footers of the command and of both subcommands.
constexpr std::string_view kExitStatus =
    "Exit status: 0 done, 1 failed (the reason is on standard error), 2\n"
    "wrong usage.";

// Returns the status along with printing, so a caller can report an error and leave in one
// statement.
int Failed(std::ostream& err, const Error& e) {
  err << "korvane-release: " << e.text() << "\n";
  return 1;
}

// The files are written one after another and none is taken back: when the public key cannot be
// written, the private key is already on disk. The pinned form is printed last, so a line on `out`
// means that every file asked for was written.
int Keygen(const std::string& private_path, const std::string& public_path,
           const std::string& b64_path, std::ostream& out, std::ostream& err) {
  Result<crypto::EcdsaKeyPairPEM> pair = crypto::GenerateEcdsaP256Key();
  if (!pair) return Failed(err, pair.error());
  // Owner-only files: the private key must stay with the publisher.
  if (Status s = WriteFileAtomic(private_path, pair->private_pem); !s) {
    return Failed(err, s.error());
  }
  if (Status s = WriteFileAtomic(public_path, pair->public_pem); !s) {
    return Failed(err, s.error());
  }
  // Made from the PEM text in memory, the same that went into the public key file, so the two
  // agree.
  const std::string pinned = PinnedKeyForm(pair->public_pem);
  // Empty when --public-b64 was not given. The file gets the same line that is printed, line end
  // included.
  if (!b64_path.empty()) {
    if (Status s = WriteFileAtomic(b64_path, pinned + "\n"); !s) {
      return Failed(err, s.error());
    }
  }
  out << pinned << "\n";
  return 0;
}

// Both inputs are read whole, and the manifest is written only once it is signed. An unreadable
// file or an unusable key therefore leaves no new manifest, and an older one at that path stays as
// it was.
int Sign(const std::string& key_path, const std::string& binary_path,
         const Release& release, const std::string& manifest_path,
         std::ostream& err) {
  Result<std::string> key = ReadFile(key_path);
  if (!key) return Failed(err, key.error());
  Result<std::string> binary = ReadFile(binary_path);
  if (!binary) return Failed(err, binary.error());
  Result<std::string> manifest = SignedManifest(*key, *binary, release);
  if (!manifest) return Failed(err, manifest.error());
  if (Status s = WriteFileAtomic(manifest_path, *manifest); !s) {
    return Failed(err, s.error());
  }
  return 0;
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err) {
  const std::string exit_status(kExitStatus);
  CLI::App app("", "korvane-release");
  tools::SetUpApp(app,
                  "Makes the key that signs the connector's releases, and "
                  "signs a program file\ninto the manifest the update feed "
                  "serves.");
  app.footer("Run korvane-release COMMAND --help for a command's options.\n\n" +
             exit_status);
  // Exactly one subcommand must be given; the choice between Keygen and Sign at the end relies on
  // it.
  app.require_subcommand(1);

  // The parser stores the options' values in these variables by reference, so they must live until
  // ParseCommandLine has returned.
  std::string private_path, public_path, b64_path;
  CLI::App* keygen =
      app.add_subcommand("keygen", "Makes a new ECDSA P-256 signing key pair");
  keygen->footer(
      "Writes the private key (PKCS #8 PEM) and the public key (PKIX PEM),\n"
      "both readable by their owner only, and prints the public key in the\n"
      "form a build pins it: its PEM text in base64 (the value of\n"
      "KORVANE_PINNED_UPDATE_KEY_BASE64).\n\n" +
      exit_status);
  keygen
      ->add_option("--private", private_path, "where to write the private key")
      ->type_name("FILE")
      ->required();
  keygen->add_option("--public", public_path, "where to write the public key")
      ->type_name("FILE")
      ->required();
  keygen
      ->add_option("--public-b64", b64_path,
                   "also write the pinned form to FILE")
      ->type_name("FILE");

  std::string key_path, binary_path, manifest_path;
  Release release;
  // Must be set before --platform is declared, because that option's help text quotes it as the
  // default. It stays in force when the option is not given.
  release.platform = std::string(platform::UpdatePlatform());
  CLI::App* sign = app.add_subcommand(
      "sign", "Signs a program file and writes its update manifest");
  sign->footer(
      "The manifest holds the version, notes, platform, download address,\n"
      "the file's SHA-256 digest and an ECDSA signature of that digest by\n"
      "the private key. Publish the file at URL and the manifest at the\n"
      "feed address; the connector refuses a manifest without a URL.\n\n" +
      exit_status);
  sign->add_option("--key", key_path, "the private key (PEM)")
      ->type_name("FILE")
      ->required();
  sign->add_option("--binary", binary_path, "the program file to publish")
      ->type_name("FILE")
      ->required();
  sign->add_option("--version", release.version, "its version, as 1.7.76")
      ->type_name("V")
      ->required();
  sign->add_option("--platform", release.platform,
                   "the platform it runs on (default: this build's,\n" +
                       release.platform + "; empty: any)")
      ->type_name("OS/ARCH");
  sign->add_option("--notes", release.notes, "release notes")
      ->type_name("TEXT");
  sign->add_option("--url", release.url, "where the file is downloaded from")
      ->type_name("URL");
  sign->add_flag("--mandatory", release.mandatory,
                 "mark the update as one users must install");
  sign->add_option("--manifest", manifest_path, "where to write the manifest")
      ->type_name("FILE")
      ->required();

  // Catches an unknown first word before the parser does, to name it in the message. An empty
  // list, options and "help" pass on to ParseCommandLine. A new subcommand has to be added to this
  // condition too, or it is refused here as wrong usage.
  if (!args.empty() && !args[0].starts_with("-") && args[0] != "help" &&
      args[0] != "keygen" && args[0] != "sign") {
    err << "korvane-release: unknown command " << args[0]
        << "\nRun korvane-release --help for the commands.\n";
    return tools::kUsageStatus;
  }
  // A value means that the call is already settled and is its exit status. The bound variables are
  // used only when there is none.
  if (std::optional<int> done = tools::ParseCommandLine(app, args, out, err)) {
    return *done;
  }
  if (keygen->parsed()) {
    return Keygen(private_path, public_path, b64_path, out, err);
  }
  // What is not keygen is sign, as one of the two was parsed. A third subcommand would need a
  // branch of its own above.
  return Sign(key_path, binary_path, release, manifest_path, err);
}

}  // namespace korvane::release
