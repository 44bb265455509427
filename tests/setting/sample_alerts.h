#pragma once
// Three alerts as the server leaves them in the tables: OPS still waiting at its second level
// (the first ran out after its page was delivered and two calls), BoilerHouse acknowledged (the
// newest), and ColdStore ended unacknowledged after a failed page (the oldest). Used by the Alerts
// view's tests and by the screenshot.

namespace kestrins::test {

inline constexpr const char* kSampleAlerts[] = {
    "insert into tbalert (alr_code, grp_code, msg_text, usr_lvl, date_created) values "
    "(16, 'ColdStore', 'Freezer 3 above -18 C', 2, '2026-12-13 20:00:00'),"
    "(17, 'OPS', 'db1 disk full', 2, '2026-12-13 21:10:00'),"
    "(18, 'BoilerHouse', 'Boiler 2 flame failure', 1, '2026-12-13 21:25:00')",

    "insert into tbalertlvl (lvl_code, rsp_code, alr_code, usr_lvl, lvl_sts, lvl_out_date,"
    " lvl_ack_date, date_created) values "
    "(38, 4100, 16, 1, 'Expired', '2026-12-13 20:00:00', null, '2026-12-13 20:00:00'),"
    "(39, 4110, 16, 2, 'Expired', '2026-12-13 20:10:00', null, '2026-12-13 20:10:00'),"
    "(40, 4242, 17, 1, 'Expired', '2026-12-13 21:10:00', null, '2026-12-13 21:10:00'),"
    "(41, 4250, 17, 2, null, '2026-12-13 21:20:01', null, '2026-12-13 21:20:01'),"
    "(42, 4300, 18, 1, 'Ack', '2026-12-13 21:25:00', '2026-12-13 21:27:30',"
    " '2026-12-13 21:25:00')",

    "insert into tbalertnew (rsp_code, alr_code, lvl_code, grp_code, msg_text, usr_lvl,"
    " lvl_out_date, date_created) values "
    "(4250, 17, 41, 'OPS', 'db1 disk full', 2, '2026-12-13 21:30:01', '2026-12-13 21:20:01')",

    "insert into tbsent (msgcode, msgpart, msgparts, msgno, msgref, rsp_code, msgsent, dlv_sts,"
    " dlv_status, dlv_date, date_created) values "
    "(898, 1, 1, '+447700900201', 3, 4100, '2026-12-13 20:00:02', 'Delivered', 0,"
    " '2026-12-13 20:00:20', '2026-12-13 20:00:02'),"
    "(899, 1, 1, '+447700900202', 4, 4110, '2026-12-13 20:10:02', 'Failed', 70,"
    " '2026-12-13 20:10:30', '2026-12-13 20:10:02'),"
    "(900, 1, 1, '+447700900101', 5, 4242, '2026-12-13 21:10:02', 'Delivered', 0,"
    " '2026-12-13 21:10:09', '2026-12-13 21:10:02'),"
    "(901, 1, 1, '+447700900102', 6, 4300, '2026-12-13 21:25:03', 'Delivered', 0,"
    " '2026-12-13 21:25:11', '2026-12-13 21:25:03')",

    "insert into tbcall (rsp_code, msgcode, call_number, call_modem, call_outcome, call_reason,"
    " call_start, call_seconds) values "
    "(4242, 910, '+447700900101', '/dev/ttyS0', 'busy', null, '2026-12-13 21:12:02', 3),"
    "(4242, 911, '+447700900103', '/dev/ttyS0', 'failed', '+CME ERROR 30',"
    " '2026-12-13 21:12:10', 0)",
};

}  // namespace kestrins::test
