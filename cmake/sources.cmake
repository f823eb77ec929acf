# The units of the two programs, listed once for every build that compiles
# them (the programs and their tests, and the fuzzing build). Paths are below
# ZR_SOURCE_ROOT, the repository's src/ folder, which the includer sets.

set(ZR_SHARED_SOURCES
  ${ZR_SOURCE_ROOT}/shared/aes_gcm.cpp
  ${ZR_SOURCE_ROOT}/shared/commands.cpp
  ${ZR_SOURCE_ROOT}/shared/file_io.cpp
  ${ZR_SOURCE_ROOT}/shared/fuzzy.cpp
  ${ZR_SOURCE_ROOT}/shared/guesses.cpp
  ${ZR_SOURCE_ROOT}/shared/idioms.cpp
  ${ZR_SOURCE_ROOT}/shared/path_walk.cpp
  ${ZR_SOURCE_ROOT}/shared/printable.cpp
  ${ZR_SOURCE_ROOT}/shared/signal_cleanup.cpp
  ${ZR_SOURCE_ROOT}/shared/startup.cpp)

set(ZR_OQS_SOURCES
  ${ZR_SOURCE_ROOT}/oqs/oqs_kem.cpp)

set(BRAMBLESEAL_SOURCES
  ${ZR_SOURCE_ROOT}/compress_encrypt/cli.cpp
  ${ZR_SOURCE_ROOT}/compress_encrypt/engine.cpp
  ${ZR_SOURCE_ROOT}/compress_encrypt/entry_points.cpp
  ${ZR_SOURCE_ROOT}/compress_encrypt/files.cpp
  ${ZR_SOURCE_ROOT}/compress_encrypt/guess_rule.cpp
  ${ZR_SOURCE_ROOT}/compress_encrypt/keys_folder.cpp
  ${ZR_SOURCE_ROOT}/compress_encrypt/lzma_codec.cpp
  ${ZR_SOURCE_ROOT}/compress_encrypt/pack_reader.cpp
  ${ZR_SOURCE_ROOT}/compress_encrypt/pack_writer.cpp
  ${ZR_SOURCE_ROOT}/compress_encrypt/settings.cpp
  ${ZR_SOURCE_ROOT}/compress_encrypt/wizard.cpp
  ${ZR_SOURCE_ROOT}/compress_encrypt/work_files.cpp)

set(GLIMMERHIDE_SOURCES
  ${ZR_SOURCE_ROOT}/png_embed/cli.cpp
  ${ZR_SOURCE_ROOT}/png_embed/envelope.cpp
  ${ZR_SOURCE_ROOT}/png_embed/keys.cpp
  ${ZR_SOURCE_ROOT}/png_embed/operations.cpp
  ${ZR_SOURCE_ROOT}/png_embed/png_chunks.cpp
  ${ZR_SOURCE_ROOT}/png_embed/whole_files.cpp)
