// TessaroLib: links the panoramas of one site into a tour of placed nodes.
//
// One tour at a time, from one thread, over one process-wide manager:
//   TessaroInit(workDir, writeTourXml);
//   TessaroReset(); TessaroAddNode(path) for each panorama; TessaroFinishAddNode();
//   or, to restore a saved tour: TessaroReset(); TessaroLoadPanoNode(...) for
//   each node, then TessaroLoadPanoMatch(...) for each link;
//   read back with the Get functions; TessaroClean() at the end.
//
// Every function returns an int: 0 on success (TessaroLoadPanoMatch: 1), a
// small negative code on failure, or a count. Angles are radians; a direction
// on a panorama is (longitude, polar angle from the zenith). Names are the
// panoramas' 14-letter identifiers, written into 16-byte buffers; plan_src
// buffers hold 255 bytes. Called before TessaroInit, a function with a
// failure code returns -1 and every other returns 0; neither changes anything.
#pragma once

#define TESSARO_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Stores the work folder ("/" appended unless it ends in a separator) and
// makes a new manager; a manager that exists is cleaned up first.
TESSARO_API int TessaroInit(const char* workDir, int writeTourXml);
// Frees the manager, the settings and the shared tables.
TESSARO_API int TessaroClean();
// Forgets every node and link; settings stay.
TESSARO_API int TessaroReset();
// Reads, matches and places a panorama: 0; -1 unreadable; -2 working level
// not 2048 wide; -3 depth data unlike the nodes already there; -4 features
// could not be built. A refused panorama changes nothing.
TESSARO_API int TessaroAddNode(const char* pnoPath);
TESSARO_API int TessaroFinishAddNode();
TESSARO_API int TessaroGetPanoNodeNum();
TESSARO_API int TessaroGetPanoNodeParas(char name[16], double* position_x, double* position_y, double* position_z,
                                        double* vertex_x, double* vertex_y, double* direction, int* plan_center_x,
                                        int* plan_center_y, char plan_src[255], int index);
// As above with the node's rotation matrix (row by row) for the angles.
TESSARO_API int TessaroGetPanoNodeParasB(char name[16], double* position_x, double* position_y, double* position_z,
                                         double matrix[9], int* plan_center_x, int* plan_center_y, char plan_src[255],
                                         int index);
TESSARO_API int TessaroGetPanoMatchNum();
TESSARO_API int TessaroGetPanoMatchParas(char nameA[16], char nameB[16], double* rot_0, double* rot_1,
                                         double* tilt_x0, double* tilt_x1, double* tilt_y0, double* icon_y0,
                                         double* icon_y1, double* spacing, int* mode, double* reliability, int index);
TESSARO_API int TessaroGetPanoMatchParasB(char nameA[16], char nameB[16], double* icon_y0, double* icon_y1,
                                          double* spacing, int* mode, int index);
TESSARO_API int TessaroGetPanoGroupNum();
// Nodes of group `group`; -1 counts the nodes without links.
TESSARO_API int TessaroGetPanoNodeNumInOneGroup(int group);
TESSARO_API int TessaroMergePlanPng(int flag);
TESSARO_API int TessaroDrawPanoMatchPng(const char* nameA, const char* nameB);
// 0; -1 when a name is unknown (also when the two are not linked: 0).
TESSARO_API int TessaroDeletePanoMatch(const char* nameA, const char* nameB);
// 0; -1 when a name is unknown or the two are linked already.
TESSARO_API int TessaroAddPanoMatch(const char* nameA, const char* nameB);
// Adds a point seen in both panoramas to the link made as (nameA, nameB); -1
// when there is none.
TESSARO_API int TessaroAddPanoLinkPair(const char* nameA, const char* nameB, double lonA, double polarA, double lonB,
                                       double polarB);
TESSARO_API int TessaroAnalyzePanoMatchParas(const char* nameA, const char* nameB);
TESSARO_API int TessaroRelocateAll();
TESSARO_API int TessaroAutoCreatePanoMatch();
TESSARO_API int TessaroMergePointCloud(int indoor, int cloudFiles, int writeConcise, int density, int cloud3D);
TESSARO_API int TessaroCompressPointCloudFile(const char* path);
TESSARO_API int TessaroDecompressPointCloudFile(const char* path);
// Restores a node of a saved tour without matching: 0, -1, -2, -3 as
// TessaroAddNode. plan_src is kept up to 254 characters.
TESSARO_API int TessaroLoadPanoNode(const char* pnoPath, double position_x, double position_y, double position_z,
                                    double vertex_x, double vertex_y, double direction, int plan_center_x,
                                    int plan_center_y, const char* plan_src);
// Restores a link: 1; -1 a name is unknown; -2 the two are linked already.
TESSARO_API int TessaroLoadPanoMatch(const char* nameA, const char* nameB, double rot_0, double rot_1, double tilt_x0,
                                     double tilt_x1, double tilt_y0, double icon_y0, double icon_y1, double spacing,
                                     int mode, double reliability);

#ifdef __cplusplus
}
#endif
