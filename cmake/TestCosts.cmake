# Seconds the slowest tests take under the sanitizers (a loaded 8-core
# machine). ctest reads this in every test folder after each of the
# folder's test lists (project_test_folder names the folder). A fresh build folder has no
# timings of its own: ctest then starts the tests by these costs, longest
# first, so that the whole stitches do not queue up at the end of a parallel
# run. Each name is the start of a test name (parameterised tests carry
# their value after it); names that match no test are ignored. A test that
# becomes slow belongs here. The seconds are wall-clock times measured one
# run each on a loaded machine, good for the order only; the CPU-seconds of
# the costliest tests, measured alone, are in docs/testing.md. Of two
# tests that read one shared run (testsupport::SharedRecord) only one is
# listed: it starts early and makes the record, the other starts late and
# reads it instead of holding a slot while it waits.
set(project_test_costs
  "BracketMergeStitch.ThreeBracketsKeepTheBrightAreaAndLeaveNoGhost" 554
  "Modes/SixBracketMerge.KeepsTheBrightAreaAndLeavesNoGhost/mode3" 441
  "Modes/SixBracketMerge.KeepsTheBrightAreaAndLeavesNoGhost/mode5" 411
  "DepthCapture.OneStitchWritesEveryVariantsOutputsOfTheRoom" 400
  "TorvanKestrio.DownloadsFromTheRunningCameraAndStitchesAsFromAFile" 343
  "RenderedPanorama.BracketMergedCaptureMatchesTheScene" 300
  "LocalApiHostStitch.KestrioCoreDownloadsFromTheCameraAndThePanoramaIsListed" 94
  "TorvanKestrio.TakesACaptureThatKestrioDownloadsAndStitches" 103
  "MiravoMainRoad.CaptureTakenThroughMiravoIsDownloadedStitchedAndServed" 90
  "ProStitch.SphereCaptureBecomesADngShowingTheScene" 280
  "ProPackedPanorama.JpegAndHeaderOfAProStitchPackIntoAContainer" 300
  "StitchThreads.ContainerIsTheSameOnAnyNumberOfThreads" 278
  "StitchTask.JpegConversionOnlyForStandardTasksWithAQuality" 260
  "RenderedPanorama.SphereCaptureBecomesAContainerAndJpegMatchingTheScene" 245
  "KestrioCore.DownloadsFromTheFakeCameraProgramAndFromALocalFileAlike" 102
  "StitchTask.DownloadStitchesWhileTheCaptureArrives" 93
  "StitchTask.LocalFileAndCameraGiveTheSameResult" 230
  "SeamStage.SphereStitchesTwiceWithEveryCellOwned" 165
  "StitchJob.FileStitchTwiceInOneProcess" 193
  "RoomDepthField.WholeStitchFollowsTheRoom" 187
  "SeamStage.RoomWithPillarSeamAvoidsItsParallax" 180
  "ExposureBalance.UndoesKnownLensGainsAndEvensOutTheLenses" 139
  "LensCellSampling.TwoLensesShowOneColourOnceTheShadingIsTakenOut" 130
  "ColourCastStitch.WhiteBalanceUndoesAGlobalCast" 133
  "DecodeThreads/StitchJobStreaming.BufferStitchWhileTheCaptureArrives/1" 155
  "DecodeThreads/StitchJobStreaming.BufferStitchWhileTheCaptureArrives/2" 150
  "DecodeThreads/StitchJobStreaming.BufferStitchWhileTheCaptureArrives/4" 145
  "PreHDRProcPoolTest.ThreeBracketCaptureMergesEveryLensAlikeOnAnyWorkerCount" 150
  "Rooms/HorizonLevelling.TiltedRoomIsLevelledFromItsVerticalEdges" 120
  "StitchTask.LocalCaptureOfExactlyTheLowerLimitIsStitched" 43
  "StitchTask.SaveOriModesKeepTheCaptureWhole" 45
  "VarnholtRun.FourteenCapturesGiveTheBodyAndTheResultReplacesTheCalibration" 60
  "Cases/StitchJobFailures.EndsWithItsCodeAndStatusBytes/CancelWhileTheRendererWaits" 100
  "Cases/StitchJobFailures.EndsWithItsCodeAndStatusBytes/CancelWhileLensesRender" 100
  "ExposureBalance.CaptureWithoutErrorsKeepsItsGains" 54
  "BrightSpotJobs.SpotListOfOneJobIsPatchedByTheNext" 78
  "StitchJob.FullResolutionImagesFollowTheProcessingOrder" 66
  "StitchEngineLensStagesTest.StagesRunInOrderAndFreeTheMatcherAndGridBuffers" 60
  "StitchEngineLensStagesTest.AFailedFullResolutionLensFailsTheRender" 60
  "RawListTest.PhaseDecidedOnTheSceneForEveryCamera" 60
  "AllocationFailure.EveryFailingAllocationOfAStitchCallGivesANegativeResult" 53
  "StitchTask.KeepingACaptureNeverCutsItsOwnSource" 16
  "NadirCapture.WholeCallPlacesImage30AtTheGeneratorsPose" 32
  "NadirCapture.StoredPoseWithoutTransformLeavesThirtyImagesEverywhere" 40
  "MatchRefinement.RoomInverseDistancesFollowTheTrueDistances" 40
  "RecorderCapture.Mode0IsOneWholeContainerOfTheScene" 38
  "SyntheticCapture.FullCaptureIsAValidContainerWithItsTruth" 38
  "LensStagesOnMatches.RoomFieldFollowsTheTrueInverseDistance" 36
  "CalibrationRun.FindsTheTargetsFitsThePoseAndWritesFifteenViews" 32
  "MatchRefinement.SphereAtKnownDistance" 30
  "SyntheticCaptureMatching.EveryOverlappingLensPairGetsMatches" 30
  "FeatureDetection.FeaturesOfOnePoseAreFoundFromTheOther" 18
  "FeatureDetection.LidarModeAddsShapesAndScalesWithPatchSizes" 18
  "LensStagesOnMatches.FarSphereGivesAFlatFieldAndNoShift" 27
  "JobDepthStepTest.CalibrationFromTheSecondSet" 25
  "CloudMergeTest.IndoorRemovesTheCeilingAndFillsTheFloor" 25
  "TorvanSerialTest.CaptureFramesLeaveDwoFiles" 25
  "RawListTest.WritesOneDngPerCameraAndExposure" 25
  "RecorderLayout.TwoHalfCaptureStoresEachHalfsCameras" 22
  "FeatureImage.EmptyWorkingTilesAreRebuiltFromFinestLevel12" 28
  "TessaroManagerTest.RefusedNodesChangeNothing" 26
  "FeatureDetection.TexturedRoomKeypointsLieInTheDetectorRows" 21
  "PairMatching.FivePositionsWithDepthArePlacedAtTheirTruePoses" 161
  "PairMatching.FivePositionsAllLinkAndStayAtTheOrigin" 38
  "PairMatching.TwoPositionsWithDepthLinkAtTheTrueDistance" 39
  "PairMatchingDates.CaptureDatesLeaveTheLinkAlone" 29
  "PairMatching.TwoPositionsLinkAtTheTruePoseAndByHand" 20
  "PairMatchingLines.StrongLinesLinkIsVerifiedByTheRoomAxes" 20
  "PairMatching.SecondRoomLinksWithNothing" 20
  "LineFinder.RenderedRoomsGiveTheirVerticalAndWallAxes" 30
  "LidarTourMap.AutomaticLinksThenTheMapAndItsOutputs" 140
  "StitchJob.PreviewsOnlyStopsBeforeTheEngine" 21)

file(GLOB project_test_lists "${project_test_folder}/*_tests.cmake")
set(project_test_names)
foreach(test_list IN LISTS project_test_lists)
  file(STRINGS "${test_list}" added REGEX "^ *add_test\\(\\[=\\[")
  foreach(line IN LISTS added)
    string(REGEX REPLACE "^ *add_test\\(\\[=\\[([^]]*)\\]=\\].*" "\\1" test_name "${line}")
    list(APPEND project_test_names "${test_name}")
  endforeach()
endforeach()
# The names of this folder's tests that start with START (a name, or a name
# followed by its parameter).
function(project_tests_starting_with start out)
  string(REPLACE "." "\\." start "${start}")
  set(matching ${project_test_names})
  list(FILTER matching INCLUDE REGEX "^${start}($|[/ ])")
  set(${out} ${matching} PARENT_SCOPE)
endfunction()

list(LENGTH project_test_costs project_test_cost_count)
math(EXPR project_test_cost_last "${project_test_cost_count} - 1")
foreach(i RANGE 0 ${project_test_cost_last} 2)
  math(EXPR j "${i} + 1")
  list(GET project_test_costs ${i} test_start)
  list(GET project_test_costs ${j} test_cost)
  project_tests_starting_with("${test_start}" matching)
  foreach(test_name IN LISTS matching)
    set_tests_properties("${test_name}" PROPERTIES COST ${test_cost})
  endforeach()
endforeach()

# Tests that need the full-size panorama (16,384 x 8,192) and take minutes
# under the sanitizers: labelled "full", run by `scripts/test.sh --all` (and
# `ctest -L full`), not by CI's `scripts/test.sh`.
# The programs' stitches (Miravo's stitch task through the shared library,
# KestrioCore as a process) always draw the full-size panorama: a test can
# make it smaller only inside a test program linked with the static library.
# Of those, the ones that stitch two to four times run here (1,043
# CPU-seconds of the three, measured one by one); every program's main road
# still stitches in CI
# (StitchTask.DownloadStitchesWhileTheCaptureArrives,
# TorvanKestrio.TakesACaptureThatKestrioDownloadsAndStitches,
# KestrioCore.DownloadsFromTheFakeCameraProgramAndFromALocalFileAlike, the
# download against the local file, and
# LocalApiHostStitch.KestrioCoreDownloadsFromTheCameraAndThePanoramaIsListed),
# KestrioCore's through its test build (kestrio_small_panorama: the same run
# on the static library, the panorama drawn at 8,192 x 4,096); the `full`
# TorvanKestrio test runs the program itself. Miravo's task tests link the
# standard edition statically and draw their standard stitches at
# 2,048 x 1,024; the `full` ones there keep the full size.
set(project_full_tests
  "RenderedPanorama.SphereCaptureBecomesAContainerAndJpegMatchingTheScene"
  "RenderedPanorama.BracketMergedCaptureMatchesTheScene"
  "ProStitch.SphereCaptureBecomesADngShowingTheScene"
  "ProPackedPanorama.JpegAndHeaderOfAProStitchPackIntoAContainer"
  "TorvanKestrio.DownloadsFromTheRunningCameraAndStitchesAsFromAFile"
  "StitchTask.JpegConversionOnlyForStandardTasksWithAQuality"
  "StitchTask.LocalFileAndCameraGiveTheSameResult"
  "KestrioCore.CaptureWhoseLensesDisagreeEndsWithItsJpeg")
foreach(test_start IN LISTS project_full_tests)
  project_tests_starting_with("${test_start}" matching)
  foreach(test_name IN LISTS matching)
    set_tests_properties("${test_name}" PROPERTIES LABELS full)
  endforeach()
endforeach()
