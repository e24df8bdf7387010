/*
 * Creates the process's JVM on the first call of env() and returns the same JNIEnv on later calls;
 * newNativeMNA() makes its object through it. The stored environment belongs to the thread that
 * made the first call, so the tests must stay on that thread. Failing to create the JVM or to find
 * the class aborts the process.
 */
#include "embedded_jvm.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testjvm {

JNIEnv* env() {
    static JNIEnv* e = [] {
        // The options hold pointers into these strings, so both must live until JNI_CreateJavaVM
        // returns.
        std::string classPath = std::string("-Djava.class.path=") + ORMELIN_JVM_CLASSES;
        std::string libraryPath = std::string("-Djava.library.path=") + ORMELIN_LIBRARY_DIR;
        JavaVMOption options[] = {{const_cast<char*>(classPath.c_str()), nullptr},
                                  {const_cast<char*>(libraryPath.c_str()), nullptr},
                                  {const_cast<char*>("-Xcheck:jni"), nullptr}};
        JavaVMInitArgs args{};
        args.version = JNI_VERSION_10;
        // The check option has to stay last in the array: a count of 2 passes only the two paths.
        args.nOptions = ORMELIN_JVM_CHECK_JNI ? 3 : 2;  // timings run without the checks
        args.options = options;
        JavaVM* vm = nullptr;
        JNIEnv* created = nullptr;
        if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&created), &args) != JNI_OK) {
            std::fprintf(stderr, "JNI_CreateJavaVM failed\n");
            std::abort();
        }
        return created;
    }();
    return e;
}

jobject newNativeMNA() {
    JNIEnv* e = env();
    jclass cls = e->FindClass("org/sorvik/ormelin/electricity/sim/solver/NativeMNA");
    if (!cls) {
        e->ExceptionDescribe();
        std::abort();
    }
    jmethodID ctor = e->GetMethodID(cls, "<init>", "()V");
    jobject object = e->NewObject(cls, ctor);
    e->DeleteLocalRef(cls);
    return object;
}

}  // namespace testjvm
