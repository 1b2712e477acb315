// For tests: a LevelDB environment whose log files run a hook before each
// append; a status other than ok fails the append, so a test can make the
// store's writes fail, or hold them, when it likes.
#pragma once

#include <leveldb/env.h>
#include <leveldb/status.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace kel::testing {

class log_hook_env : public leveldb::EnvWrapper {
public:
    using hook = std::function<leveldb::Status()>;
    explicit log_hook_env(hook before_append)
        : EnvWrapper(leveldb::Env::Default()), before_append_(std::move(before_append)) {}

    leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** result) override {
        const leveldb::Status status = target()->NewWritableFile(name, result);
        const bool is_log = name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0;
        if (status.ok() && is_log) *result = new hooked_log(*result, before_append_);
        return status;
    }

private:
    class hooked_log : public leveldb::WritableFile {
    public:
        hooked_log(leveldb::WritableFile* file, const hook& before_append) : file_(file), before_(before_append) {}
        leveldb::Status Append(const leveldb::Slice& data) override {
            const leveldb::Status status = before_();
            return status.ok() ? file_->Append(data) : status;
        }
        leveldb::Status Close() override { return file_->Close(); }
        leveldb::Status Flush() override { return file_->Flush(); }
        leveldb::Status Sync() override { return file_->Sync(); }

    private:
        std::unique_ptr<leveldb::WritableFile> file_;
        const hook& before_;
    };

    hook before_append_;
};

}  // namespace kel::testing
