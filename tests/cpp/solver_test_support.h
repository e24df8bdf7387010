// Shared by the Solver tests: a local frame per test, JNI-clean exception
// inspection, and a check that -Xcheck:jni had nothing to complain about.
// Built with ORMELIN_JNI_CHECK_MESSAGES, the path of the checks' messages.
#pragma once

#include "embedded_jvm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace solvertest {

// Redirects stdout and stderr into a file until finish(), which restores them
// and returns what was written; the JVM's JNI checks print there.
class ConsoleCapture {
public:
    ConsoleCapture() {
        std::fflush(stdout);
        std::fflush(stderr);
        file_ = std::tmpfile();
        savedOut_ = dup(1);
        savedErr_ = dup(2);
        dup2(fileno(file_), 1);
        dup2(fileno(file_), 2);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
    ~ConsoleCapture() { finish(); }

    std::string finish() {
        if (!file_) return "";
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(savedOut_, 1);
        dup2(savedErr_, 2);
        close(savedOut_);
        close(savedErr_);
        std::string text;
        std::rewind(file_);
        char chunk[4096];
        for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file_)) > 0;) text.append(chunk, got);
        std::fclose(file_);
        file_ = nullptr;
        return text;
    }

private:
    std::FILE* file_ = nullptr;
    int savedOut_ = -1;
    int savedErr_ = -1;
};

// What the JVM's JNI checks print when they find a fault: the list that
// every run under the checks shares, without its comments.
inline const std::vector<std::string>& jniCheckMessages() {
    static const std::vector<std::string> messages = [] {
        std::vector<std::string> read;
        std::ifstream file(ORMELIN_JNI_CHECK_MESSAGES);
        for (std::string line; std::getline(file, line);)
            if (!line.empty() && line[0] != '#') read.push_back(line);
        return read;
    }();
    return messages;
}

// Each test runs in its own local frame and must leave no exception pending
// and no message of the JNI checks behind.
class JniTest : public ::testing::Test {
protected:
    void SetUp() override {
        env = testjvm::env();
        console_ = std::make_unique<ConsoleCapture>();
        ASSERT_EQ(0, env->PushLocalFrame(512));
    }

    void TearDown() override {
        const bool pending = env->ExceptionCheck();
        if (pending) env->ExceptionClear();
        releaseSolvers();
        env->PopLocalFrame(nullptr);
        const std::string text = console_->finish();
        std::fputs(text.c_str(), stdout);
        EXPECT_FALSE(pending) << "a Java exception was left pending";
        const std::vector<std::string>& checks = jniCheckMessages();
        EXPECT_FALSE(checks.empty()) << "no messages read from " << ORMELIN_JNI_CHECK_MESSAGES;
        for (const std::string& message : checks)
            EXPECT_EQ(std::string::npos, text.find(message)) << "the JNI checks complained: " << message;
    }

    // Destroys the solvers of the test while its frame and environment live.
    virtual void releaseSolvers() {}

    JNIEnv* env = nullptr;

private:
    std::unique_ptr<ConsoleCapture> console_;
};

// The pending Java exception, cleared: its class name and message.
struct JavaException {
    std::string className;
    std::string message;
};

inline std::string callString(JNIEnv* env, jobject target, const char* cls, const char* method) {
    jclass c = env->FindClass(cls);
    auto text = static_cast<jstring>(env->CallObjectMethod(target, env->GetMethodID(c, method, "()Ljava/lang/String;")));
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return "<" + std::string(method) + " threw>";
    }
    if (!text) return "";
    const char* chars = env->GetStringUTFChars(text, nullptr);
    std::string result = chars;
    env->ReleaseStringUTFChars(text, chars);
    return result;
}

inline JavaException takeJavaException(JNIEnv* env) {
    jthrowable pending = env->ExceptionOccurred();
    if (!pending) return {};
    env->ExceptionClear();
    return {callString(env, env->GetObjectClass(pending), "java/lang/Class", "getName"),
            callString(env, pending, "java/lang/Throwable", "getMessage")};
}

// Records as Java writes them, little-endian at any alignment.
inline void putJacobian(unsigned char* base, int record, std::int32_t row, std::int32_t column, double value) {
    unsigned char* at = base + 16 * record;
    std::memcpy(at, &row, 4);
    std::memcpy(at + 4, &column, 4);
    std::memcpy(at + 8, &value, 8);
}

inline void putRhs(unsigned char* base, int record, std::int32_t index, double value) {
    unsigned char* at = base + 12 * record;
    std::memcpy(at, &index, 4);
    std::memcpy(at + 4, &value, 8);
}

inline void endRhs(unsigned char* base, int record) {
    const std::int32_t end = -1;
    std::memcpy(base + 12 * record, &end, 4);
}

}  // namespace solvertest
