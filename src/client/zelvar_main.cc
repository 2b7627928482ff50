// zelvar: the command-line client of a DIDuvuvir server.
//
//   zelvar [--server HOST[:PORT][,...]] [--user ID] [--quiet|--json] SUBCOMMAND ...
//
// Subcommands: burn, image, blank, copy, sessions, project save|load|list,
// account new|password, status; "zelvar SUBCOMMAND --help" tells each one's options.
// Exit status: 0 success; 1 the server failed the job; 2 bad usage; 3 a disc was
// refused; 4 no connection, or it broke; 130 interrupted.
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <string>

#include "client/zelvar_commands.h"

using namespace diduvuvir::client;

namespace {

// An unset variable and an empty one both give the built-in address, so "ZELVAR_SERVER=" cannot
// blank the default. The null test must stay first, because *value may only be read when the
// variable exists. The text is copied into the returned string and no longer depends on the
// environment.
std::string defaultServer() {
  const char* value = std::getenv("ZELVAR_SERVER");
  return value != nullptr && *value != '\0' ? value : "localhost:12411";
}

// The options that "burn" and "image" share: what to upload and how; `tracks` adds the
// audio and image uploads, which only "burn" writes.
void addUploadOptions(CLI::App* app, BurnRequest& r, bool tracks) {
  // CLI11 keeps references to these fields and fills them while parsing, so r must outlive the
  // parse; both callers pass a local of main. PATH is bound to a vector and collects one or more
  // arguments in the order typed, which gives the track order for --audio.
  app->add_option("PATH", r.paths,
                  "files and directories (a trailing / puts a directory's "
                  "contents into the root)")
      ->required();
  // Without tracks these names are not registered at all: "zelvar image --audio x" is a usage
  // error, and the fields behind them keep their defaults.
  if (tracks) {
    auto* audio = app->add_flag("--audio", r.audio,
                                "the paths are audio tracks (WAV, MP3, Ogg), in this order");
    auto* image =
        app->add_flag("--image", r.image, "the one path is an ISO image to write as it is");
    // The exclusion works in both directions, so one call covers either order of the flags.
    audio->excludes(image);
    // A title without --audio fails the parse, so a non-empty title or performer implies that
    // audio is set.
    app->add_option("--title", r.title, "CD-TEXT album title (with --audio)")->needs(audio);
    app->add_option("--performer", r.performer, "CD-TEXT performer (with --audio)")->needs(audio);
  }
  app->add_flag("--local", r.localLink,
                "on the server's own host: let the server link the "
                "files instead of storing copies");
  app->add_option("--session", r.session,
                  "use the named session, and do not upload again "
                  "what it already holds (needs --user)");
  DiscOptions& d = r.disc;
  app->add_option("--volid", d.volumeId, "volume ID (at most 32 characters)");
  app->add_flag("--joliet", d.joliet, "add Joliet names");
  app->add_flag("--rock-ridge", d.rockRidge, "add Rock Ridge names and modes");
  app->add_flag("--hfs", d.hfs, "add an HFS tree");
  app->add_option("--boot", d.bootImage, "El Torito boot image: a path inside the disc");
  app->add_option("--key", d.key,
                  "key written into the disc, so only its holder writes to it "
                  "again");
}

}  // namespace

// Declares the whole command line first, with the options bound to locals, then parses once and
// hands the filled locals to the run function of the subcommand that was named. That function's
// result becomes the exit status unchanged.
int main(int argc, char** argv) {
  CLI::App app{"zelvar: write CDs and DVDs on a DIDuvuvir server"};
  // Exactly one subcommand must be given: a bare "zelvar" is a parse error, and the dispatch at
  // the end relies on this.
  app.require_subcommand(1);
  GlobalOptions g;
  // Must be set before the parse, which overwrites it only when --server is given. The option thus
  // wins over the environment, and the environment over the built-in address.
  g.servers = defaultServer();
  app.add_option("--server", g.servers,
                 "HOST[:PORT], or several separated by commas: each job goes to the one with a "
                 "free writer and the shortest queue (default $ZELVAR_SERVER, else "
                 "localhost:12411)");
  app.add_option("--user", g.user,
                 "log in as this user (password from --password-file, "
                 "$ZELVAR_PASSWORD or a prompt)");
  app.add_option("--password-file", g.passwordFile,
                 "read the password from this file's first "
                 "line");
  auto* quiet = app.add_flag("-q,--quiet", g.quiet, "print nothing but failures");
  auto* json = app.add_flag("--json", g.json, "print one JSON event per line");
  quiet->excludes(json);
  app.add_flag("-v,--verbose", g.verbose, "also show the tools' own lines");
  // Subcommands copy this setting from their parent when they are created, so it has to precede
  // the add_subcommand calls. It passes an option that a subcommand does not know up to its
  // parent: "zelvar burn --user ann x" means the same as "zelvar --user ann burn x", and nested
  // commands such as "account password" accept --user too.
  app.fallthrough();

  BurnRequest burn;
  CLI::App* burnApp =
      app.add_subcommand("burn", "upload files, tracks or an image and write a disc");
  addUploadOptions(burnApp, burn, true);
  // The same object that addUploadOptions has just bound its disc options to. The image subcommand
  // registers none of the options below, so in its own request these fields keep their defaults.
  DiscOptions& d = burn.disc;
  burnApp->add_option("--medium", d.medium, "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R or DVD+RW");
  // The check sees only a value that was typed: "--speed 0" is refused, while leaving the option
  // out keeps the default from DiscOptions.
  burnApp->add_option("--speed", d.speed, "write speed")->check(CLI::PositiveNumber);
  burnApp->add_option("--copies", d.copies, "number of copies")->check(CLI::PositiveNumber);
  burnApp->add_flag("--verify", d.verify, "compare the disc with the image after writing");
  auto* multi = burnApp->add_flag("--multi", d.multi,
                                  "leave the disc open for another session (as it "
                                  "is left without --close)");
  auto* close = burnApp->add_flag("--close", d.close, "close the disc");
  // At most one of the two can be true; both stay at their defaults when neither flag is given.
  multi->excludes(close);
  burnApp->add_flag("--dao", d.dao, "disc at once (audio)");
  burnApp->add_flag("--dummy", d.dummy, "write with the laser off (a trial run)");
  burnApp->add_option("--accept-key", d.acceptKey, "write a disc that carries this key");
  burnApp->add_flag("--offline", d.offline,
                    "let the server finish without the client once the "
                    "disc is in");
  burnApp->add_flag("--accept-medium", burn.acceptMedium,
                    "take another medium type than "
                    "--medium if that is what is in the "
                    "drive");
  burnApp->add_flag("--accept-blank", burn.acceptBlank,
                    "take a blank disc where the server "
                    "asks for a written one");
  burnApp->add_flag("--accept-any-key", burn.acceptAnyKey, "write a disc whatever key it carries");

  BurnRequest image;
  std::string output;
  CLI::App* imageApp = app.add_subcommand("image", "upload files and get the ISO image back");
  addUploadOptions(imageApp, image, false);
  imageApp->add_option("-o,--output", output, "the image file to write")->required();

  // The default stands when --mode is missing, so plain "zelvar blank" calls runBlank with "fast"
  // and an empty medium. A typed mode must match the list exactly; "Fast" is refused.
  std::string blankMode = "fast";
  std::string blankMedium;
  CLI::App* blankApp = app.add_subcommand("blank", "blank a rewritable disc");
  blankApp->add_option("--mode", blankMode, "fast, all or session")
      ->check(CLI::IsMember({"fast", "all", "session"}));
  blankApp->add_option("--medium", blankMedium, "CD-RW, DVD-RW or DVD+RW");

  // Zero means that --copies was not given, since PositiveNumber refuses a typed 0: "zelvar copy"
  // passes 0 on, "zelvar copy --copies 3" passes 3.
  int copies = 0;
  bool copyVerify = false;
  std::string copyMedium;
  CLI::App* copyApp = app.add_subcommand("copy", "copy the CD in the server's reader");
  copyApp->add_option("--copies", copies, "number of copies")->check(CLI::PositiveNumber);
  copyApp->add_flag("--verify", copyVerify, "compare each copy after writing");
  copyApp->add_option("--medium", copyMedium, "medium of the copies");

  CLI::App* sessionsApp = app.add_subcommand("sessions", "list your sessions on the server");

  // Bound by both save and load, which cannot clash because only one project subcommand is
  // accepted per run.
  std::string projectName;
  std::string projectFile;
  CLI::App* projectApp = app.add_subcommand("project", "keep project descriptions on the server");
  projectApp->require_subcommand(1);
  CLI::App* projectSave = projectApp->add_subcommand("save",
                                                     "store project lines (from FILE or "
                                                     "standard input)");
  projectSave->add_option("NAME", projectName, "project name")->required();
  // An omitted FILE reaches runProjectSave as an empty string, a typed "-" as "-".
  projectSave->add_option("FILE", projectFile, "lines to store; - or none for standard input");
  CLI::App* projectLoad = projectApp->add_subcommand("load", "print a project's lines");
  projectLoad->add_option("NAME", projectName, "project name")->required();
  CLI::App* projectList = projectApp->add_subcommand("list", "list your projects");

  std::string accountId;
  std::string accountEmail;
  std::string newPasswordFile;
  CLI::App* accountApp = app.add_subcommand("account", "make an account or change its password");
  accountApp->require_subcommand(1);
  CLI::App* accountNew = accountApp->add_subcommand("new",
                                                    "ask the server for an account; the "
                                                    "password comes by mail");
  accountNew->add_option("ID", accountId, "user ID")->required();
  accountNew->add_option("EMAIL", accountEmail, "mail address")->required();
  CLI::App* accountPassword = accountApp->add_subcommand("password",
                                                         "change the password of "
                                                         "--user");
  accountPassword->add_option("--new-password-file", newPasswordFile,
                              "read the new password from this file (else "
                              "$ZELVAR_NEW_PASSWORD or a prompt)");

  CLI::App* statusApp = app.add_subcommand("status", "writers, queues and recent sessions");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Prints the help or the error message and returns CLI11's own code. A --help request also
    // arrives as a ParseError, with code 0, and stays a success. Other codes, such as 106 for a
    // missing required argument, become 2 to fit the documented statuses.
    const int code = app.exit(e);
    return code == 0 ? 0 : kUsageError;
  }

  if (burnApp->parsed()) return runBurn(g, burn);
  if (imageApp->parsed()) return runImage(g, image, output);
  if (blankApp->parsed()) return runBlank(g, blankMode, blankMedium);
  if (copyApp->parsed()) return runCopy(g, copies, copyVerify, copyMedium);
  if (sessionsApp->parsed()) return runSessions(g);
  // The nested commands are tested, not projectApp, which counts as parsed for save, load and list
  // alike.
  if (projectSave->parsed()) return runProjectSave(g, projectName, projectFile);
  if (projectLoad->parsed()) return runProjectLoad(g, projectName);
  if (projectList->parsed()) return runProjectList(g);
  if (accountNew->parsed()) return runAccountNew(g, accountId, accountEmail);
  if (accountPassword->parsed()) return runAccountPassword(g, newPasswordFile);
  if (statusApp->parsed()) return runStatus(g);
  // The subcommand requirements above mean that a successful parse matches one of these tests; a
  // new subcommand without its own line here would end up at this return.
  return kUsageError;
}
