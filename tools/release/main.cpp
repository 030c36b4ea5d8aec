/*
 * Dispatches the korvex-release command line: the first argument picks a command, and that
 * command's function gets the remaining arguments and supplies the exit status of the process.
 * Apart from this choice nothing is interpreted here; options are parsed by the commands
 * themselves, which receive a plain list of strings and share no state through main. The usage
 * text covers all commands at once and is printed on request, when no command is given, and after
 * an unknown one.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "release_tool.h"

namespace {

// A raw string, so quotes and backslashes print as they stand, and the first closing parenthesis
// directly followed by a double quote would end it. The text ends in a line feed, so neither place
// that prints it adds one. Nothing ties its wording to the parsers: the 90 days of --expires-in
// and level 9 of pack are set again in their own code, and a change there has to be repeated here.
// The error messages of make and pack send the user to this text through --help.
constexpr const char* kUsage = R"(usage:
  korvex-release make --latest VERSION [--min VERSION] [--mandatory] [--notes TEXT]
                      [--url-base URL] [--out FILE]
                      [--sign-key PEM --platform windows-amd64 --serial N
                       [--expires-in DAYS (default 90) | --expires-at YYYY-MM-DDTHH:MM:SSZ | --never-expires]]
                      --component KIND:ID:VERSION:ARCHIVE[:optional] ...
                      [--delta KIND:ID:FROM:FILE ...]
      Writes the data of DescribeClientRelease: one component per archive, Sha256 and Size
      computed from the archive's bytes, Url = URL-BASE/<archive file name>. Each --delta adds
      to the component of that kind and id, in the order given, a delta package (made by
      korvex-release delta) from the installed version FROM: From, Url, Sha256 and Size as for
      an archive; the statement signs From, Sha256 and Size. A delta not smaller than its
      component's archive is refused. The default
      URL base is ${BASE}/files, which serve replaces with its own address. With --sign-key
      the release gets a statement signed with that private key: Platform, Serial (at least 1,
      higher than any published before for the platform), Expires and Signature, over Latest
      and every component. Refuses control characters in signed values, and a shell component
      whose archive's update.exe does not carry the signing key.

  korvex-release keygen --out DIR
      Makes a release key pair: DIR/release-key.pem (the private key, mode 0600; keep it
      offline, never on the API server) and DIR/release-key.pub, and prints the public key
      in the form of the build setting KORVEX_RELEASE_PUBLIC_KEYS. An existing key is kept.

  korvex-release verify --release FILE --public-key KEY [--public-key KEY ...]
                        [--platform P (default windows-amd64)] [--not-below N]
      Checks a release file's statement as a shell trusting the keys (the setting's form) would,
      and prints one line each, ok or refused: the signature (refused with reason missing,
      malformed or untrusted), the platform, the serial against N and the expiry against the
      clock. Exit status 1 when any is refused.

  korvex-release bundle --programs DIR --out FILE.zip
      Writes the download a user unpacks: DIR/launcher.exe and DIR/update.exe at the top of
      the archive, nothing else. A download page names it korvex-setup-SLUG_REFERRER.zip per
      tenant host and referrer; unpacked into a folder of that name, the first run records both.

  korvex-release pack --dir DIR --out FILE.zip [--level N]
      Writes a component archive of everything under DIR and prints its Sha256 and Size (the
      values make computes). The same names and bytes always give the same archive, whatever
      the files' times, owners, creation order or the umask: entries sorted by name, one time
      stamp (1980-01-01 00:00), directories and executable files 0755 (a file counts as
      executable when its owner may run it), other files 0644, deflated at level N (default 9;
      0 stores). Empty directories get entries of their own. Symbolic links, other special
      files, names that are not UTF-8 or hold '\' or ':', and names that differ only in letter
      case are refused: the shell would unpack them differently on Windows.

  korvex-release delta --from OLD.zip --from-version VERSION --to NEW.zip --out DELTA.zip
                       [--memory-limit MIB (default 8192)]
      Writes the delta package that turns the tree unpacked from OLD.zip (component version
      VERSION) into exactly the tree unpacked from NEW.zip: the same names, bytes, modes and
      empty directories. Each file of NEW.zip is taken unchanged from a file of OLD.zip with
      the same bytes, patched (bsdiff) against the file of the same path, or of the same name
      among those NEW.zip drops, where the patch is smaller, or else carried whole. Prints the
      package's Sha256 and Size, its size as a share of NEW.zip's (Ratio) and how its files are
      made. Refuses archives whose names a delta cannot rely on ("..", ':', control characters,
      names that differ only in letter case) and archives the shell would not unpack, a package
      not smaller than NEW.zip (the updater would pass it over), and a diff whose memory, printed
      before the diffing starts (Memory), would exceed MIB. Its scratch files live in a
      directory of its own beside DELTA.zip (.korvex-release-XXXXXX), removed however it ends;
      nothing else there is touched.

  korvex-release serve --release FILE --files DIR [--host ADDR] [--http-port N]
                       [--https-port N --cert PEM --key PEM] [--ready FILE] [--requests FILE]
                       [--api-fault status=CODE[,retry-after=S]|reject=CODE|html|hang [--api-fault-times N]]
                       [--fault NAME:FAULT ...]
      A stand-in of the cloud API: POST /api/app answers DescribeClientRelease with the release
      file (read again for every request) in the response envelope and rejects other actions;
      GET /files/NAME serves the archives of DIR with ETag and Last-Modified, and answers
      "Range: bytes=N-" with 206 unless If-Range no longer names the archive served (then 200).
      The API base address is http(s)://HOST:PORT/api.
      Ports 0 (the default for HTTP) pick free ports; --ready receives {"http":N,"https":N} once
      both listen. --requests appends one JSON line per request (status 0: not answered).
      API faults, for every API request or with --api-fault-times N only the first N (a busy
      API that recovers):
        status=CODE   answer CODE with a short text body
        status=CODE,retry-after=SECONDS
                      the same with the header Retry-After: SECONDS
        reject=CODE   answer 200 with an envelope whose Code is CODE
        html          answer 502 with an HTML page, as a proxy in front of the API would
        hang          take the request and never answer: the connection is closed without a
                      response once the client gives up, the server stops, or after 5 minutes
      Archive faults (NAME is a file name of DIR, or * for all):
        status=CODE   answer CODE with a short text body
        cut=BYTES     declare the full length, drop the connection once byte BYTES of the
                      archive is reached (a range from BYTES on gets nothing)
        cuts=K        cut only the first K responses for NAME; later ones are whole
        norange       ignore Range and If-Range: every answer is 200 with the whole archive
        stale=FILE    the first response serves FILE of DIR in NAME's place, with FILE's
                      ETag and date: the archive as it was before it was replaced
        nolength      no Content-Length: the body ends when the connection closes
        stall=BYTES   send the archive up to byte BYTES, then nothing more: the connection is
                      held open until the client gives up, the server stops, or 5 minutes
                      pass (a range from BYTES on gets nothing at all)
        endless       answer 200 whatever the Range, without Content-Length: the archive, then
                      zeros for as long as the client reads
        rate=BYTES    send at most BYTES bytes per second
        digest        the release data announce a wrong Sha256 for NAME
      Stops on SIGINT or SIGTERM.
)";

}  // namespace

// Status 2 stands for a bad command line, here as in make and pack, which return 1 when the work
// itself fails; a calling script can tell the two apart.
int main(int argc, char** argv) {
  // The program's own name is left out, so args[0] is the command.
  std::vector<std::string> args(argv + 1, argv + argc);
  // The test for an empty list has to come first, since args[0] does not exist then. Help is
  // recognised only in first place: "korvex-release pack --help" goes on to RunPack, which reports
  // an unknown argument and returns 2.
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    // Help that was asked for is regular output and can be piped; a missing command is an error,
    // so its text stays out of a redirected standard output.
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  // A copy, not a reference: the erase below moves the later arguments down, and a reference to
  // args[0] would then read the first option instead of the command.
  const std::string command = args[0];
  // The commands read their options from index 0. "pack --dir d --out f.zip" reaches RunPack as
  // the four strings from "--dir" on; with "pack" still in front it would be refused as an unknown
  // argument.
  args.erase(args.begin());
  // Names are compared exactly, letter case included, so "Make" falls through to the error at the
  // end. Without --out this command writes the release JSON to standard output, which is why main
  // must print nothing there before handing over. A new command needs a line in this chain and a
  // section in the usage text.
  if (command == "make") return release_tool::RunMake(args);
  if (command == "serve") return release_tool::RunServe(args);
  if (command == "keygen") return release_tool::RunKeygen(args);
  if (command == "verify") return release_tool::RunVerify(args);
  if (command == "bundle") return release_tool::RunBundle(args);
  // The Sha256 and Size printed by this command come from DigestFile, which make also uses, so
  // they match the release data as long as the archive is unchanged.
  if (command == "pack") return release_tool::RunPack(args);
  if (command == "delta") return release_tool::RunDelta(args);
  // Reached by whatever matched no command, including an option put before it: "--out x make" is
  // reported as unknown command --out. The typed word is passed as an argument and not as part of
  // the format, so percent signs in it print literally.
  std::fprintf(stderr, "korvex-release: unknown command %s\n%s", command.c_str(), kUsage);
  // A misspelled command thus fails the calling script instead of passing for a release step that
  // was done.
  return 2;
}
