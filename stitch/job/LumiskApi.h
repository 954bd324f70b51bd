/* Exported interface of the stitching library, both editions.
 *
 * Lumisk (standard edition) exports MakePanorama, MakePanoramaBuf,
 * InitRawFileReader, UpdateRawFileReader, CleanRawFileReader, GetProgress and
 * ConvertPNOtoJPG. LumiskPro (Pro edition) exports those and the Pro twins.
 * This header is the one source of the argument lists; callers follow it.
 * Texts are zero-terminated; folders end with "/". No function throws.
 */
#ifndef LUMISK_API_H
#define LUMISK_API_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define LUMISK_EXPORT __attribute__((visibility("default")))
#else
#define LUMISK_EXPORT
#endif

/* Results of the stitch calls besides 0 and the capture reader's codes:
 * -1 a cancel while rendering (status stage 20) or a panorama file that
 * cannot be created, -2 a panorama file written short or not renamed to its
 * ".pno" name (the provisional file is kept), -3 a panorama the
 * readers would refuse (too large, or its file info out of their bounds;
 * nothing written), -4 a render that left no picture to write, -5..-7 a worker or the
 * full-resolution thread did not start or a preview failed, -8 a lens's
 * full-resolution image failed, -9 the lens estimates were not finite,
 * -100 a cancel between stages; and these: */
#define LUMISK_PYRAMID_BAD_GEOMETRY (-30)   /* tile size, level exponent or bounds out of range */
#define LUMISK_PYRAMID_NO_MEMORY (-31)      /* a panorama, tile, map or lens plane could not be allocated */
#define LUMISK_RENDER_WORKERS_FAILED (-32)  /* a render pool worker did not start */
#define LUMISK_TEMPLATE_UNUSABLE (-33)      /* template mode 5 found no usable map record */
#define LUMISK_LENS_IMAGE_UNREADABLE (-34)  /* a lens image could not be read back from the temporary file */
#define LUMISK_TILE_NOT_ENCODED (-35)       /* a tile could not be encoded at any quality */
#define LUMISK_TEMPLATE_NOT_WRITTEN (-36)   /* template mode 4 could not write its template file (the panorama is) */
#define LUMISK_PREVIEWS_NOT_WRITTEN (-37)   /* a job that asked for previews (output types 10..99) could not make
                                               their folder, write one of them or move the set to
                                               "<ori_id>_preview/"; it stops there: no preview set and no
                                               panorama are written */
#define LUMISK_OUTPUT_FOLDER_UNUSABLE (-38) /* pano_file_dir does not exist, is not a folder or cannot be
                                               written: refused before anything is read or written (stage 1,
                                               error 38); without a status block the call returns -1, as the
                                               status file cannot be made there */

/* Opaque reader handle (a RawFileReader). */
typedef void* LumiskReader;

/* Stitches the capture "<ori_file_dir><ori_id>.ori" into pano_file_dir. */
LUMISK_EXPORT int MakePanorama(int stitch_thread_num, int stitch_mem_mode, const char* ori_file_dir,
                               const char* pano_file_dir, const char* ori_id, int hdr_sel, double logo_angle,
                               double luminance, double contrast, double wb_conf_b, double wb_conf_g,
                               double wb_conf_r, double reserved, int output_type, int color_mode,
                               int output_jpg_type, int pno_quality, int stitch_mode, int gyro_mode,
                               int template_mode, const char* template_file_name, int gamma_mode, int wb_mode,
                               unsigned char* status_block);

/* Stitches the capture streamed into the buffer behind reader. */
LUMISK_EXPORT int MakePanoramaBuf(int stitch_thread_num, int stitch_mem_mode, LumiskReader reader,
                                  const char* pano_file_dir, const char* ori_id, int hdr_sel, double logo_angle,
                                  double luminance, double contrast, double wb_conf_b, double wb_conf_g,
                                  double wb_conf_r, double reserved, int output_type, int color_mode,
                                  int output_jpg_type, int pno_quality, int stitch_mode, int gyro_mode,
                                  int template_mode, const char* template_file_name, int gamma_mode,
                                  int wb_mode, unsigned char* status_block);

/* A reader over the caller's buffer of size bytes, 0 bytes valid yet. */
LUMISK_EXPORT LumiskReader InitRawFileReader(unsigned char* buffer, int size);
/* Bytes of the buffer received so far; a negative count cancels. Returns 0. */
LUMISK_EXPORT int UpdateRawFileReader(LumiskReader reader, int bytes_valid);
/* Frees the reader (not the buffer); null is ignored. Returns 0. */
LUMISK_EXPORT int CleanRawFileReader(LumiskReader reader);
/* Fraction done of the job behind the 16-byte status block, never below def. */
LUMISK_EXPORT double GetProgress(const unsigned char* status_block, double def);
/* Assembles the full-size level of a tiled .pno container into one JPEG file
 * with EXIF and XMP: 4:2:0 when output_jpg_type is 0, else 4:4:4 (the tiles
 * must match); quality clamped to 30..100. 0, or -1 (the container does not
 * read), -2 (a tile is missing), -3 (a tile has the wrong subsampling or does
 * not decode), -4 (encoding failed), -5 (no temporary file), -6 (writing
 * failed). An existing JPEG is replaced only by a complete one. */
LUMISK_EXPORT int ConvertPNOtoJPG(const char* pno_path, const char* jpg_path, int output_jpg_type, int quality);

/* Pro edition only (LumiskPro). */
LUMISK_EXPORT int ProMakePanoramaBuf(int stitch_thread_num, int stitch_mem_mode, LumiskReader reader,
                                     const char* pano_file_dir, const char* ori_id, int hdr_sel,
                                     double logo_angle, double luminance, double contrast, double wb_conf_b,
                                     double wb_conf_g, double wb_conf_r, double reserved, int output_type,
                                     int color_mode, int extend_mode, int output_jpg_type, int pno_quality,
                                     int stitch_mode, int gyro_mode, int template_mode,
                                     const char* template_file_name, int gamma_mode, int wb_mode,
                                     unsigned char* status_block);
LUMISK_EXPORT LumiskReader ProInitRawFileReader(unsigned char* buffer, int size);
LUMISK_EXPORT int ProUpdateRawFileReader(LumiskReader reader, int bytes_valid);
LUMISK_EXPORT int ProCleanRawFileReader(LumiskReader reader);
LUMISK_EXPORT double ProGetProgress(const unsigned char* status_block, double def);

#ifdef __cplusplus
}
#endif

#endif /* LUMISK_API_H */
