# The fuzz targets and the libraries each one needs. Read by fuzz/ (libFuzzer builds) and by
# tests/fuzz_replay (the corpus replayed as ordinary tests).
set(KESTRINS_FUZZ_TARGETS pdu_decoder status_report at_parser request ini api_events)
set(KESTRINS_FUZZ_LIBS_pdu_decoder kestrins_modem)
set(KESTRINS_FUZZ_LIBS_status_report kestrins_modem)
set(KESTRINS_FUZZ_LIBS_at_parser kestrins_modem)
set(KESTRINS_FUZZ_LIBS_request kestrins_server)
set(KESTRINS_FUZZ_LIBS_ini kestrins_common)
set(KESTRINS_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KESTRINS_FUZZ_LIBS_api_events kestrins_server)
