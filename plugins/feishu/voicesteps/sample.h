#pragma once
// The program's second command, voice-sample: how text files would be read aloud. For each file it
// writes the spoken script, then every segment in every voice asked for, as MP3 and as Ogg/Opus.
#include <iosfwd>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "plugins/feishu/voicesteps/setup.h"

namespace feishu {

// The command line of voice-sample.
struct SampleArgs {
  std::string out = "samples";
  std::string voices = "longshuo_v3,longxiaochun_v3";
  std::vector<std::string> files;  // the arguments after the flags
};

// flagHelp is the error of -h and -help.
const base::Error& flagHelp();  // "flag: help requested"

// sampleArgs reads the flags as Go's flag package does: "-out x", "-out=x", "--out=x", up to the
// first argument that is no flag or after "--". A bad flag writes its message and the usage to err;
// -h and -help write the usage alone and give flagHelp.
base::Result<SampleArgs> sampleArgs(const std::vector<std::string>& args, std::ostream& err);

// sampleName is what a text file's samples are named after: its base name without its extension.
std::string sampleName(std::string_view path);

// VoiceSample writes the samples of files in folder, for each voice. Every voice and every file's
// name is checked before anything is written, so that no sample lands outside the folder.
base::Error VoiceSample(const base::Context& ctx, const Dashscope& at, const std::string& key,
                        const std::string& folder, const std::vector<std::string>& voices,
                        const std::vector<std::string>& files, const base::Logger& log);

// sample runs the command: flags from args, the speech key from the first line of in, the log on
// out, flag errors on err; it ends with ctx, which the entry ends on SIGINT and SIGTERM.
base::Error sample(const base::Context& ctx, std::istream& in, const std::vector<std::string>& args, std::ostream& out,
                   const Dashscope& at, std::ostream& err = std::cerr);

}  // namespace feishu
