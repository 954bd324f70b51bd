# Seconds the slowest tests take under the sanitizers (a loaded 8-core
# machine). ctest reads this after each test program's list of tests
# (project_test_list names the list), for that program's tests. A fresh
# build folder has no timings of its own: ctest then starts the tests by
# these costs, longest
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

set(project_test_names)
if(EXISTS "${project_test_list}")
  file(STRINGS "${project_test_list}" added REGEX "^ *add_test\\(\\[=\\[")
  foreach(line IN LISTS added)
    string(REGEX REPLACE "^ *add_test\\(\\[=\\[([^]]*)\\]=\\].*" "\\1" test_name "${line}")
    list(APPEND project_test_names "${test_name}")
  endforeach()
endif()
# The names of this program's tests that start with START (a name, or a
# name followed by its parameter).
function(project_tests_starting_with start out)
  string(REPLACE "." "\\." start "${start}")
  set(matching ${project_test_names})
  list(FILTER matching INCLUDE REGEX "^${start}($|[/ ])")
  set(${out} ${matching} PARENT_SCOPE)
endfunction()

# For each name and value of the list PAIRS: PROPERTY of the tests that
# start with the name becomes PREFIX followed by the value.
function(project_set_tests_by_start pairs property prefix)
  list(LENGTH ${pairs} count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET ${pairs} ${i} test_start)
    list(GET ${pairs} ${j} value)
    project_tests_starting_with("${test_start}" matching)
    foreach(test_name IN LISTS matching)
      set_tests_properties("${test_name}" PROPERTIES ${property} "${prefix}${value}")
    endforeach()
  endforeach()
endfunction()

project_set_tests_by_start(project_test_costs COST "")

# Megabytes the heaviest tests hold at their peak under the sanitizers: the
# resident memory of the test process and of the programs it starts, summed
# (sampled every 50 ms, one run each, rounded up to 100 MB; the shadow
# memory and the allocator's quarantine of AddressSanitizer included). Each
# gets RESOURCE_GROUPS "memory:MB": a ctest run given a file of the resources at hand
# (build/test-resources.json, written by scripts/test.sh from the free memory)
# starts a test of this list only while the pool "memory" has its megabytes
# free, so that however many tests run at once the heavy ones together never
# take more than the pool. A test that is not listed holds at most 500 MB
# (scripts/test.sh keeps that much aside for every job); one that holds more
# belongs here (docs/testing.md, "What a run needs").
set(project_test_memory
  "ProStitch.SphereCaptureBecomesADngShowingTheScene" 2600
  "DepthCapture.OneStitchWritesEveryVariantsOutputsOfTheRoom" 1800
  "ProPackedPanorama.JpegAndHeaderOfAProStitchPackIntoAContainer" 1800
  "StitchTask.JpegConversionOnlyForStandardTasksWithAQuality" 1700
  "StitchTask.DownloadStitchesWhileTheCaptureArrives" 1700
  "TorvanKestrio.TakesACaptureThatKestrioDownloadsAndStitches" 1700
  "MiravoMainRoad.CaptureTakenThroughMiravoIsDownloadedStitchedAndServed" 1500
  "LocalApiHost.HeadlessChromiumDrawsEveryTile" 1500
  "Modes/SixBracketMerge.KeepsTheBrightAreaAndLeavesNoGhost" 1400
  "LocalApiHostStitch.KestrioCoreDownloadsFromTheCameraAndThePanoramaIsListed" 1400
  "Rooms/HorizonLevelling.TiltedRoomIsLevelledFromItsVerticalEdges" 1300
  "LidarTourMap.AutomaticLinksThenTheMapAndItsOutputs" 1300
  "StitchThreads.ContainerIsTheSameOnAnyNumberOfThreads" 1200
  "NadirCapture.WholeCallPlacesImage30AtTheGeneratorsPose" 1200
  "KestrioCore.CaptureWhoseLensesDisagreeEndsWithItsJpeg" 1300
  "TorvanKestrio.DownloadsFromTheRunningCameraAndStitchesAsFromAFile" 1300
  "RenderedPanorama.SphereCaptureBecomesAContainerAndJpegMatchingTheScene" 1200
  "RenderedPanorama.BracketMergedCaptureMatchesTheScene" 1200
  "KestrioCore.DownloadsFromTheFakeCameraProgramAndFromALocalFileAlike" 1100
  "RoomDepthField.WholeStitchFollowsTheRoom" 1100
  "PreHDRProcPoolTest.ThreeBracketCaptureMergesEveryLensAlikeOnAnyWorkerCount" 1100
  "BracketMergeStitch.ThreeBracketsKeepTheBrightAreaAndLeaveNoGhost" 1100
  "ExposureBalance.UndoesKnownLensGainsAndEvensOutTheLenses" 1100
  "SyntheticCaptureMatching.EveryOverlappingLensPairGetsMatches" 1100
  "SeamStage.RoomWithPillarSeamAvoidsItsParallax" 1100
  "LensCellSampling.TwoLensesShowOneColourOnceTheShadingIsTakenOut" 1000
  "PairMatching.FivePositionsWithDepthArePlacedAtTheirTruePoses" 1000
  "DecodeThreads/StitchJobStreaming.BufferStitchWhileTheCaptureArrives" 1000
  "Cases/StitchJobFailures.EndsWithItsCodeAndStatusBytes/CancelWhileLensesRender" 1000
  "Cases/StitchJobFailures.EndsWithItsCodeAndStatusBytes/CancelWhileTheRendererWaits" 900
  "SyntheticCapture.FullCaptureIsAValidContainerWithItsTruth" 1000
  "SeamStage.SphereStitchesTwiceWithEveryCellOwned" 1000
  "ColourCastStitch.WhiteBalanceUndoesAGlobalCast" 1000
  "NadirCapture.StoredPoseWithoutTransformLeavesThirtyImagesEverywhere" 1000
  "StitchTask.LocalFileAndCameraGiveTheSameResult" 1000
  "PairMatching.FivePositionsAllLinkAndStayAtTheOrigin" 900
  "StitchJob.FileStitchTwiceInOneProcess" 900
  "StitchTask.LocalCaptureOfExactlyTheLowerLimitIsStitched" 900
  "BrightSpotJobs.SpotListOfOneJobIsPatchedByTheNext" 900
  "ExposureBalance.CaptureWithoutErrorsKeepsItsGains" 900
  "StitchJob.FullResolutionImagesFollowTheProcessingOrder" 900
  "StitchJob.PreviewsOnlyStopsBeforeTheEngine" 900
  "StitchTask.KeepingACaptureNeverCutsItsOwnSource" 900
  "FeatureImage.EmptyWorkingTilesAreRebuiltFromFinestLevel12" 800
  "StitchTask.FailuresBeforeTheBodyPrintTheirCodeAndNothingAfter" 800
  "StitchTask.SaveOriModesKeepTheCaptureWhole" 800
  "StitchTask.StitchThatEndsBeforeTheDownloadPrintsMinus18" 800
  "KestrioCore.ACaptureTricklingBelowTheRateFloorFailsAndLeavesNothing" 800
  "FeatureDetection.LidarModeAddsShapesAndScalesWithPatchSizes" 800
  "StitchEngineLensStagesTest.AFailedFullResolutionLensFailsTheRender" 800
  "PairMatchingLines.StrongLinesLinkIsVerifiedByTheRoomAxes" 800
  "FeatureDetection.TexturedRoomKeypointsLieInTheDetectorRows" 800
  "PairMatching.TwoPositionsWithDepthLinkAtTheTrueDistance" 800
  "RawListTest.WritesOneDngPerCameraAndExposure" 800
  "StitchTask.FailuresInTheBodyCancelTheStitchAndPrintOnlyTheirCode" 700
  "RecorderLayout.TwoHalfCaptureStoresEachHalfsCameras" 700
  "StitchTask.ACaptureBelowTheRateFloorEndsTheTask" 700
  "KestrioCore.EachFailureSaysWhichFileOrFolderAndWhy" 700
  "FeatureDetection.FeaturesOfOnePoseAreFoundFromTheOther" 600
  "VarnholtRun.FourteenCapturesGiveTheBodyAndTheResultReplacesTheCalibration" 600
  "KestrioCore.FailuresPrintOneCodeAndExitWithIt" 600
  "LineFinder.RenderedRoomsGiveTheirVerticalAndWallAxes" 600
  "StitchEngineLensStagesTest.StagesRunInOrderAndFreeTheMatcherAndGridBuffers" 600
  "LensStagesOnMatches.RoomFieldFollowsTheTrueInverseDistance" 600
  "RecorderCapture.Mode0IsOneWholeContainerOfTheScene" 600)

project_set_tests_by_start(project_test_memory RESOURCE_GROUPS "memory:")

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
