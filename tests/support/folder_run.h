// A run of the binary in a fresh folder holding the given inputs, with what
// it left there; and a run's JSON document without the fields that name
// where its inputs came from, so that an archive's run can be held against
// the run of the demos it holds.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scratch.h"

struct FolderRun {
    RunResult result;
    std::map<std::string, Bytes> files;  // the level files in "out", when the run made it
    std::vector<std::string> left;       // every entry of the folder afterwards, "out/..." included
};

inline FolderRun run_in_fresh_folder(const std::map<std::string, Bytes>& inputs, const std::vector<std::string>& args) {
    namespace fs = std::filesystem;
    ScratchDir dir;
    for (const auto& [name, bytes] : inputs) write_file(dir.file(name), bytes);
    FolderRun run;
    run.result = run_dorvanel_in(dir.path, args);
    if (fs::is_directory(dir.file("out"))) run.files = files_in(dir.file("out"));  // info mode makes none
    for (const auto& entry : fs::recursive_directory_iterator(dir.path)) {
        run.left.push_back(fs::relative(entry.path(), dir.path).generic_string());
    }
    std::sort(run.left.begin(), run.left.end());
    return run;
}

// The document with each input's path and container fields taken out; the
// summary names the inputs by their paths too, so only its counts stay.
inline nlohmann::json without_paths(const std::string& text) {
    nlohmann::json document = nlohmann::json::parse(text);
    for (nlohmann::json& input : document["inputs"]) {
        for (const char* key : {"path", "container", "archive", "member", "entry"}) input.erase(key);
    }
    for (const char* key : {"failed", "damaged"}) document["summary"][key] = document["summary"][key].size();
    return document;
}
