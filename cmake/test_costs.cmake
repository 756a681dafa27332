# The tests that take longest, in seconds (the larger of the two sanitized runs on 8 cores). A
# clean clone has no timings of its own, so CTest would start tests in the order they are listed
# and a parallel run would end waiting on a long one that happened to start last; with a cost a
# long test starts first. CTest keeps its own timings after a first run in the same build. A name
# no longer found is ignored: keep the list to the tests over about ten seconds.
foreach(entry IN ITEMS
    "FlushCrash.FilesOfAKilledEngineAreFoundAgainAndMadeDurableByTheFlusher 56"
    "WriteTest.ASparseStagingFindsItsSourceAgainAfterARestart 52"
    "WriteCrash.AKilledEngineKeepsEveryNameAndByteFromBeforeItsSyncs 47"
    "WriteTest.AStagingRetiredUnderAWriteIsStagedAgainAtMostFourTimes 40"
    "DrivenTasksTest.ThirtyDueSmallFilesStartSixteenFinalizesAPassAndTheRestAtTheNextTick 39"
    "EnginePowerCut.NothingAcknowledgedIsLostAtAnyCutOfAScriptedRun 34"
    "ConvergeEngines.ThreeEnginesAgreeAfterFaultsARollBackAndKills 30"
    "TrashCrash.AMoveOrPutBackCutShortIsCompletedOrUndone 20"
    "StreamTest.ChunksUnchangedFromADurableBaseAreCheckedByTheirSizeNotReadBack 19"
    "VornfsPeer.UsualTools 16"
    "StoreCrash.APowerCutLosesOnlyWhatWasNotDurable 16"
    "ReadPeer.ASmallWriteIntoALargeVersionFetchesOneChunkAndReadsTheRestAsTheSource 16"
    "ReadPeer.ALargeVersionChangedInOnePlaceFetchesOnlyWhatItsReadsTouch 14"
    "ConvergeEngines.ThreeEnginesOverMotoAgree 14"
    "WriteTest.ANewFileWrittenAndFinalizedReadsBack 13"
    "StreamTest.OnlyCompleteChunksOfTheWrittenPrefixGoEarly 13"
    "StoreSync.RandomChangesOnTwoDevicesConvergeWithoutLosingAWrite 12"
    "PowerLossTest.CutLosesOnlyWhatWasNotDurable 12"
    "LocalStore.OpeningBesideRunningPutsLeavesTheirFiles 10"
    "DrivenTasksTest.AtMostTwoFilesLargerThanAChunkFinalizeAtOnce 10"
    "WriteTest.TruncatesGrowAndCutTheStagedFile 9"
    "Connection.AThrowingHandlerAndAnAnswerTooLargeAreAnsweredEio 9"
    "TreeProperty.IndexesFollowTheNodes 8"
    "Sizes/LargeVersionTest.StagedSparseOnlyAtTheThresholdAndTheEngineChunkSize/Below64MiB 60"
    "Sizes/LargeVersionTest.StagedSparseOnlyAtTheThresholdAndTheEngineChunkSize/At64MiB 60"
    "Sizes/LargeVersionTest.StagedSparseOnlyAtTheThresholdAndTheEngineChunkSize/At64MiBIn4MiBChunks 60")
  string(REPLACE " " ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 cost)
  set_tests_properties(${name} PROPERTIES COST ${cost})
endforeach()
