// nemrak: train, calibrate and run the multi-task model; generate and check data.
#include <dlfcn.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "commands.hpp"
#include "console.hpp"
#include "interrupt.hpp"

namespace {

// Training frees and allocates the same multi-megabyte activation buffers at
// every step. By default glibc returns such blocks to the kernel and the next
// step faults every page in again, which on small models and virtual machines
// costs more than the arithmetic (an epoch of the demo ran twice as fast with
// freed memory kept). Keep freed blocks below 32 MiB in the process.
void keep_freed_memory() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // glibc's largest allowed value
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}

// libpng's own messages ("libpng warning: Image width is zero in IHDR",
// "libpng error: Invalid IHDR data") reach standard error from inside
// OpenCV's image reader, which leaves libpng's default handlers in place.
// This program defines the function that creates libpng's reader (the link
// exports it, so OpenCV's call binds here) and hands libpng quiet handlers:
// an error still ends the read, and the image's own error line says so.
using PngHandler = void (*)(void* png, const char* message);
using PngCreate = void* (*)(const char* version, void* error_ptr, PngHandler error,
                            PngHandler warning);

void png_quiet_warning(void*, const char*) {}

void png_quiet_error(void* png, const char*) {
  using LongJump = void (*)(void*, int);
  static const auto long_jump = reinterpret_cast<LongJump>(dlsym(RTLD_DEFAULT, "png_longjmp"));
  // libpng's own handler prints, then jumps back to the reader's set-up point.
  if (long_jump != nullptr) long_jump(png, 1);
}

}  // namespace

extern "C" void* png_create_read_struct(const char* version, void* error_ptr, PngHandler error,
                                        PngHandler warning) {
  static const auto create =
      reinterpret_cast<PngCreate>(dlsym(RTLD_NEXT, "png_create_read_struct"));
  if (create == nullptr) return nullptr;
  return create(version, error_ptr, error != nullptr ? error : png_quiet_error,
                warning != nullptr ? warning : png_quiet_warning);
}

int main(int argc, char** argv) {
  keep_freed_memory();
  nemrak::app::quiet_libraries();
  nemrak::app::install_interrupt_handler();
  CLI::App app{"nemrak: one multi-task image model (boxes, masks, keypoints, polylines, tags)"};
  app.require_subcommand(1);
  nemrak::app::add_demo_data_command(app);
  nemrak::app::add_data_command(app);
  nemrak::app::add_train_command(app);
  nemrak::app::add_calibrate_command(app);
  nemrak::app::add_predict_command(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    std::fprintf(stderr, "nemrak: error: %s (see --help)\n", e.what());
    return e.get_exit_code();
  } catch (const nemrak::app::Interrupted& e) {
    nemrak::app::die_interrupted(e.what());
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "nemrak: error: %s\n", nemrak::app::error_text(e).c_str());
    return 1;
  }
  // Ctrl-C while the work was finishing: it is done; end as the interrupt asked.
  if (nemrak::app::interrupt_requested()) nemrak::app::die_interrupted("interrupted");
  return 0;
}
