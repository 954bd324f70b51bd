// The exported functions of both editions. No C++ exception leaves them: a
// failure inside (an allocation, say) becomes a negative result or a null
// handle.
#include "stitch/job/LumiskApi.h"

#include <new>

#include "stitch/core/RawFileReader.h"
#include "stitch/job/Progress.h"
#include "stitch/job/StitchJob.h"

namespace {

// Only the pointer type changes and nothing is copied, so the job writes its stage and error bytes
// straight into the caller's memory, which must stay valid until the stitch call returns. Null
// stays null.
StatusBlock* AsStatusBlock(unsigned char* bytes) { return reinterpret_cast<StatusBlock*>(bytes); }

// The values common to every stitch call; extend_mode and the capture source
// are set by the caller.
StitchJobArgs MakeArgs(int stitch_thread_num, int stitch_mem_mode, const char* pano_file_dir, const char* ori_id,
                       int hdr_sel, double logo_angle, double luminance, double contrast, double wb_conf_b,
                       double wb_conf_g, double wb_conf_r, double reserved, int output_type, int color_mode,
                       int output_jpg_type, int pno_quality, int stitch_mode, int gyro_mode, int template_mode,
                       const char* template_file_name, int gamma_mode, int wb_mode, unsigned char* status_block) {
  // The reader and extend_mode are not assigned here; StitchFromBuffer fills them in afterwards,
  // while MakePanorama hands the capture folder over as a separate argument.
  StitchJobArgs a;
  a.stitch_thread_num = stitch_thread_num;
  a.stitch_mem_mode = stitch_mem_mode;
  // The folder and the capture name become std::string members, which must not be built from a
  // null pointer. Both stitch entry points therefore test these two before they call this
  // function.
  a.pano_file_dir = pano_file_dir;
  a.ori_id = ori_id;
  a.hdr_sel = hdr_sel;
  a.logo_angle = logo_angle;
  a.luminance = luminance;
  a.contrast = contrast;
  a.wb_conf_b = wb_conf_b;
  a.wb_conf_g = wb_conf_g;
  a.wb_conf_r = wb_conf_r;
  a.reserved = reserved;
  a.output_type = output_type;
  a.color_mode = color_mode;
  a.output_jpg_type = output_jpg_type;
  a.pno_quality = pno_quality;
  a.stitch_mode = stitch_mode;
  a.gyro_mode = gyro_mode;
  a.template_mode = template_mode;
  // The template name may be null, unlike the folder and the capture name: it becomes an empty
  // string, so that the job can call c_str() on it in every template mode.
  a.template_file_name = template_file_name ? template_file_name : "";
  a.gamma_mode = gamma_mode;
  a.wb_mode = wb_mode;
  a.status_block = AsStatusBlock(status_block);
  return a;
}

}  // namespace

extern "C" {

int MakePanorama(int stitch_thread_num, int stitch_mem_mode, const char* ori_file_dir, const char* pano_file_dir,
                 const char* ori_id, int hdr_sel, double logo_angle, double luminance, double contrast,
                 double wb_conf_b, double wb_conf_g, double wb_conf_r, double reserved, int output_type,
                 int color_mode, int output_jpg_type, int pno_quality, int stitch_mode, int gyro_mode,
                 int template_mode, const char* template_file_name, int gamma_mode, int wb_mode,
                 unsigned char* status_block) {
  try {
    // This test has to stand before MakeArgs, whose string assignments need real texts. The call
    // is refused through the status block, as RunStitchJob does for a capture name that is not
    // plain.
    if (!ori_file_dir || !pano_file_dir || !ori_id) return RejectStitchCall(AsStatusBlock(status_block));
    return MakePanoramaFromFile(
        ori_file_dir, MakeArgs(stitch_thread_num, stitch_mem_mode, pano_file_dir, ori_id, hdr_sel, logo_angle,
                               luminance, contrast, wb_conf_b, wb_conf_g, wb_conf_r, reserved, output_type,
                               color_mode, output_jpg_type, pno_quality, stitch_mode, gyro_mode, template_mode,
                               template_file_name, gamma_mode, wb_mode, status_block));
  } catch (...) {
    // An exception must not cross the C boundary into a caller that may not be C++. The handler
    // leaves the status block alone, so it keeps whatever stage and error the job had written by
    // then.
    return -1;
  }
}

// The buffer-mode stitch of both editions; the plain one passes extend_mode 0.
static int StitchFromBuffer(int stitch_thread_num, int stitch_mem_mode, LumiskReader reader,
                            const char* pano_file_dir, const char* ori_id, int hdr_sel, double logo_angle,
                            double luminance, double contrast, double wb_conf_b, double wb_conf_g,
                            double wb_conf_r, double reserved, int output_type, int color_mode, int extend_mode,
                            int output_jpg_type, int pno_quality, int stitch_mode, int gyro_mode,
                            int template_mode, const char* template_file_name, int gamma_mode, int wb_mode,
                            unsigned char* status_block) {
  try {
    // A null reader is not refused here: RunStitchJob treats it as a failed read, with result -1
    // and status error 1, once the status has begun.
    if (!pano_file_dir || !ori_id) return RejectStitchCall(AsStatusBlock(status_block));
    StitchJobArgs args = MakeArgs(stitch_thread_num, stitch_mem_mode, pano_file_dir, ori_id, hdr_sel, logo_angle,
                                  luminance, contrast, wb_conf_b, wb_conf_g, wb_conf_r, reserved, output_type,
                                  color_mode, output_jpg_type, pno_quality, stitch_mode, gyro_mode, template_mode,
                                  template_file_name, gamma_mode, wb_mode, status_block);
    // The cast back from the opaque handle is valid only for a pointer that InitRawFileReader
    // returned. The job borrows the reader: JobRun's destructor lets it wait for bytes again but
    // does not free it, so the caller still has to pass it to CleanRawFileReader.
    args.reader = static_cast<RawFileReader*>(reader);
    args.extend_mode = extend_mode;
    return StitchEntry(std::move(args));
  } catch (...) {
    return -1;
  }
}

int MakePanoramaBuf(int stitch_thread_num, int stitch_mem_mode, LumiskReader reader, const char* pano_file_dir,
                    const char* ori_id, int hdr_sel, double logo_angle, double luminance, double contrast,
                    double wb_conf_b, double wb_conf_g, double wb_conf_r, double reserved, int output_type,
                    int color_mode, int output_jpg_type, int pno_quality, int stitch_mode, int gyro_mode,
                    int template_mode, const char* template_file_name, int gamma_mode, int wb_mode,
                    unsigned char* status_block) {
  // The 0 for extend_mode sits between color_mode and output_jpg_type. These neighbours are all
  // int, so a shifted argument would compile without an error; keep the order in step with
  // StitchFromBuffer.
  return StitchFromBuffer(stitch_thread_num, stitch_mem_mode, reader, pano_file_dir, ori_id, hdr_sel, logo_angle,
                          luminance, contrast, wb_conf_b, wb_conf_g, wb_conf_r, reserved, output_type, color_mode, 0,
                          output_jpg_type, pno_quality, stitch_mode, gyro_mode, template_mode, template_file_name,
                          gamma_mode, wb_mode, status_block);
}

LumiskReader InitRawFileReader(unsigned char* buffer, int size) {
  try {
    RawFileReader* reader = new RawFileReader();
    // The reader works on the caller's buffer, which CleanRawFileReader does not free. The buffer
    // must therefore outlive the reader and any stitch that uses it.
    reader->SetBufferSource(buffer, size);
    return reader;
  } catch (...) {
    // A null handle is a harmless result to pass on: UpdateRawFileReader ignores it and deleting
    // it does nothing.
    return nullptr;
  }
}

// Meant to be called while a stitch on another thread waits for more of the capture. A negative
// count makes that job end early: the driver polls for the cancel between previews and before
// stage 4, where it returns -100.
int UpdateRawFileReader(LumiskReader reader, int bytes_valid) {
  if (reader) static_cast<RawFileReader*>(reader)->SetValidLength(bytes_valid);
  return 0;
}

int CleanRawFileReader(LumiskReader reader) {
  // The cast matters, as deleting through the void pointer would not run the reader's destructor.
  // A running stitch and its workers hold this same pointer, so the call must wait until the
  // stitch has returned.
  delete static_cast<RawFileReader*>(reader);
  return 0;
}

double GetProgress(const unsigned char* status_block, double def) {
  // Reads the same block that a stitch call fills in, so a caller can poll it from another thread
  // during the job.
  return ComputeProgress(reinterpret_cast<const StatusBlock*>(status_block), def);
}

int ConvertPNOtoJPG(const char* pno_path, const char* jpg_path, int output_jpg_type, int quality) {
  try {
    return ConvertPNOtoJPGEntry(pno_path, jpg_path, output_jpg_type, quality);
  } catch (...) {
    // Shares its value with a container that does not read, so -1 alone does not tell the two
    // apart.
    return -1;
  }
}

#if LUMISK_PRO_EDITION

int ProMakePanoramaBuf(int stitch_thread_num, int stitch_mem_mode, LumiskReader reader, const char* pano_file_dir,
                       const char* ori_id, int hdr_sel, double logo_angle, double luminance, double contrast,
                       double wb_conf_b, double wb_conf_g, double wb_conf_r, double reserved, int output_type,
                       int color_mode, int extend_mode, int output_jpg_type, int pno_quality, int stitch_mode,
                       int gyro_mode, int template_mode, const char* template_file_name, int gamma_mode,
                       int wb_mode, unsigned char* status_block) {
  // Differs from the plain call only in passing the caller's extend_mode on, so a change to the
  // shared path reaches both editions.
  return StitchFromBuffer(stitch_thread_num, stitch_mem_mode, reader, pano_file_dir, ori_id, hdr_sel, logo_angle,
                          luminance, contrast, wb_conf_b, wb_conf_g, wb_conf_r, reserved, output_type, color_mode,
                          extend_mode, output_jpg_type, pno_quality, stitch_mode, gyro_mode, template_mode,
                          template_file_name, gamma_mode, wb_mode, status_block);
}

// The Pro reader and progress names are further names of the plain functions.
LumiskReader ProInitRawFileReader(unsigned char* buffer, int size) __attribute__((alias("InitRawFileReader")));
// An alias needs its target defined in this same source file and named by its linker symbol, which
// is the plain function name only because of extern "C". Both names share one body, so handles
// from either set can be mixed.
int ProUpdateRawFileReader(LumiskReader reader, int bytes_valid) __attribute__((alias("UpdateRawFileReader")));
int ProCleanRawFileReader(LumiskReader reader) __attribute__((alias("CleanRawFileReader")));
double ProGetProgress(const unsigned char* status_block, double def) __attribute__((alias("GetProgress")));

#endif

}  // extern "C"
