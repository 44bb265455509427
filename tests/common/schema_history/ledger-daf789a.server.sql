create collation nocase (provider = icu, locale = 'und-u-ks-level2', deterministic = false)
--;
create or replace function public.now() returns text language sql volatile as $$ select to_char((pg_catalog.clock_timestamp() + pg_catalog.make_interval(secs => coalesce(nullif(pg_catalog.current_setting('kestrins.clock_offset', true), ''), '0')::double precision))::timestamp, 'YYYY-MM-DD HH24:MI:SS') $$
--;
create or replace function public."date"() returns text language sql volatile as $$ select pg_catalog.left(public.now(), 10) || ' 00:00:00' $$
--;
create or replace function public.dateadd(i text, n bigint, d text) returns text language plpgsql stable as $$ declare t timestamp; u text := pg_catalog.lower(pg_catalog.btrim(i)); begin  if n is null or d is null then return null; end if;  t := pg_catalog.btrim(d)::timestamp;  t := case u   when 'yyyy' then t + pg_catalog.make_interval(years => n::int)   when 'q' then t + pg_catalog.make_interval(months => (n * 3)::int)   when 'm' then t + pg_catalog.make_interval(months => n::int)   when 'd' then t + pg_catalog.make_interval(days => n::int)   when 'y' then t + pg_catalog.make_interval(days => n::int)   when 'w' then t + pg_catalog.make_interval(days => n::int)   when 'ww' then t + pg_catalog.make_interval(days => (n * 7)::int)   when 'h' then t + pg_catalog.make_interval(hours => n::int)   when 'n' then t + pg_catalog.make_interval(mins => n::int)   when 's' then t + pg_catalog.make_interval(secs => n)   end;  if t is null then raise exception 'dateadd: invalid interval or date'; end if;  return pg_catalog.to_char(t, 'YYYY-MM-DD HH24:MI:SS'); end $$
--;
create or replace function public.datediff(i text, a text, b text) returns bigint language plpgsql stable as $$ declare ta timestamp; tb timestamp; u text := pg_catalog.lower(pg_catalog.btrim(i));  sa bigint; sb bigint; begin  if a is null or b is null then return null; end if;  ta := pg_catalog.btrim(a)::timestamp; tb := pg_catalog.btrim(b)::timestamp;  sa := pg_catalog.floor(extract(epoch from ta))::bigint;  sb := pg_catalog.floor(extract(epoch from tb))::bigint;  case u   when 'yyyy' then return extract(year from tb)::bigint - extract(year from ta)::bigint;   when 'q' then return (extract(year from tb)::bigint - extract(year from ta)::bigint) * 4    + (extract(month from tb)::bigint - 1) / 3 - (extract(month from ta)::bigint - 1) / 3;   when 'm' then return (extract(year from tb)::bigint - extract(year from ta)::bigint) * 12    + extract(month from tb)::bigint - extract(month from ta)::bigint;   when 'd', 'y', 'w' then return tb::date - ta::date;   when 'ww' then return pg_catalog.floor((pg_catalog.to_char(tb, 'J')::bigint + 1) / 7.0)    - pg_catalog.floor((pg_catalog.to_char(ta, 'J')::bigint + 1) / 7.0);   when 'h' then return pg_catalog.floor(sb / 3600.0) - pg_catalog.floor(sa / 3600.0);   when 'n' then return pg_catalog.floor(sb / 60.0) - pg_catalog.floor(sa / 60.0);   when 's' then return sb - sa;   else raise exception 'datediff: invalid interval or date';  end case; end $$
--;
create table tbnumbers (msgcode bigint, incode bigint, outcode bigint, rowid bigint generated always as identity)
--;
create table tbalertnum ( rsp_code bigint, alr_code bigint, lvl_code bigint, rsp_time bigint, rowid bigint generated always as identity)
--;
create table tbalertgrp ( grp_code text collate nocase not null primary key, grp_desc text)
--;
create table tbalertusr ( grp_code text collate nocase not null, usr_lvl bigint not null, usr_mobile text, unique (grp_code, usr_lvl))
--;
create table tbIPAllowed ( IP11 bigint not null, IP21 bigint not null, IP31 bigint not null, IP41 bigint not null, unique (IP11, IP21, IP31, IP41))
--;
create table tbalert ( alr_code bigint not null unique, grp_code text collate nocase, msg_text text, usr_lvl bigint, date_created text collate "C" default (public.now()))
--;
create index tbalert_created on tbalert (date_created)
--;
create table tbalertlvl ( lvl_code bigint not null unique, rsp_code bigint, alr_code bigint, usr_lvl bigint, lvl_sts text, lvl_out_date text collate "C" default (public.now()), lvl_ack_date text collate "C", date_created text collate "C" default (public.now()))
--;
create index tbalertlvl_alert on tbalertlvl (alr_code)
--;
create index tbalertlvl_created on tbalertlvl (date_created)
--;
create table tbalertnew ( rsp_code bigint not null unique, alr_code bigint, lvl_code bigint, grp_code text collate nocase, msg_text text, usr_lvl bigint, lvl_out_date text collate "C" default (public.now()), date_created text collate "C" default (public.now()))
--;
create index tbalertnew_out on tbalertnew (lvl_out_date)
--;
create index tbalertnew_created on tbalertnew (date_created)
--;
create table tboutqueue ( msgcode bigint not null unique, msgno text, msgcontent text, msgtype bigint default 1, msgout text collate "C" default (public.now()), msgoutpri bigint default 5, msgstatus text, status text)
--;
create index tboutqueue_next on tboutqueue (msgoutpri, msgout)
--;
create table tbinqueue ( msgcode bigint not null, msgfrom text, msgcontent text, msgtype bigint, msgreqtype bigint, msgcreated text collate "C" default (public.now()), rowid bigint generated always as identity)
--;
create index tbinqueue_created on tbinqueue (msgcreated)
--;
create table tbintemp ( msgfrom text not null unique, msgcontent text, msgtype bigint, msgreqtype bigint)
--;
create table tbaddrs (addrno text, addrnam1 text, addrnam2 text)
--;
create index tbaddrs_no on tbaddrs (addrno)
--;
insert into tbnumbers (msgcode, incode, outcode) values (0, 0, 500000000)
--;
insert into tbalertnum (rsp_code, alr_code, lvl_code, rsp_time) values (0, 0, 0, 10)
--;
alter table tboutqueue add column msgtries bigint default 0
--;
alter table tboutqueue add column msgfirst text collate "C"
--;
alter table tboutqueue add column msgreason text
--;
alter table tboutqueue add column rsp_code bigint
--;
create table tbsent ( msgcode bigint not null, msgpart bigint not null, msgparts bigint not null, msgno text, msgref bigint, rsp_code bigint, msgsent text collate "C" default (public.now()), dlv_sts text, dlv_status bigint, dlv_date text collate "C", date_created text collate "C" default (public.now()), rowid bigint generated always as identity)
--;
create index tbsent_ref on tbsent (msgref)
--;
create index tbsent_created on tbsent (date_created)
--;
alter table tbalertusr add column usr_name text
--;
alter table tbalertgrp add column grp_rsp_time bigint
--;
alter table tbalertgrp add column grp_repeat bigint default 0
--;
alter table tbalertgrp add column grp_confirm bigint default 0
--;
alter table tbalertgrp add column grp_notify_resolve bigint default 0
--;
alter table tbalert add column alr_key text collate "C"
--;
alter table tbalert add column alr_count bigint default 1
--;
alter table tbalert add column alr_round bigint default 0
--;
alter table tbalert add column alr_sts text
--;
create index tbalert_key on tbalert (grp_code, alr_key)
--;
alter table tboutqueue add column msgcreated text collate "C"
--;
alter table tboutqueue add column msgclaim text
--;
alter table tboutqueue add column msgclaimed text collate "C"
--;
create table tbservers ( srv_id text not null primary key, srv_host text, srv_pid bigint, srv_started text collate "C", srv_seen text collate "C", srv_leader bigint default 0)
--;
alter table tboutqueue add column msgchannel text
--;
alter table tbsent add column msgmodem text
--;
create table tbintemp_new (msgfrom text not null, msgcontent text, msgtype bigint, msgreqtype bigint, msgmodem text)
--;
insert into tbintemp_new (msgfrom,msgcontent,msgtype,msgreqtype) select msgfrom,msgcontent,msgtype,msgreqtype from tbintemp
--;
drop table tbintemp
--;
alter table tbintemp_new rename to tbintemp
--;
create unique index tbintemp_sender on tbintemp (msgfrom, msgmodem)
--;
alter table tbservers add column srv_beat bigint
--;
alter table tboutqueue add column msgclaimlast text
--;
create table tblead (lead_key bigint primary key, lead_epoch bigint not null, lead_holder text)
--;
insert into tblead (lead_key, lead_epoch) values (1, 0)
--;
create table tbtimeshift (shift_key text not null primary key, shift_seconds bigint, shift_at text collate "C")
--;
create or replace function public.now() returns text language sql volatile as $$ select to_char((pg_catalog.clock_timestamp() + pg_catalog.make_interval(secs => coalesce(nullif(pg_catalog.current_setting('kestrins.clock_offset', true), ''), '0')::double precision))::timestamp, 'YYYY-MM-DD HH24:MI:SS') $$
--;
create or replace function public."date"() returns text language sql volatile as $$ select pg_catalog.left(public.now(), 10) || ' 00:00:00' $$
--;
create or replace function public.dateadd(i text, n bigint, d text) returns text language plpgsql stable as $$ declare t timestamp; u text := pg_catalog.lower(pg_catalog.btrim(i)); begin  if n is null or d is null then return null; end if;  t := pg_catalog.btrim(d)::timestamp;  t := case u   when 'yyyy' then t + pg_catalog.make_interval(years => n::int)   when 'q' then t + pg_catalog.make_interval(months => (n * 3)::int)   when 'm' then t + pg_catalog.make_interval(months => n::int)   when 'd' then t + pg_catalog.make_interval(days => n::int)   when 'y' then t + pg_catalog.make_interval(days => n::int)   when 'w' then t + pg_catalog.make_interval(days => n::int)   when 'ww' then t + pg_catalog.make_interval(days => (n * 7)::int)   when 'h' then t + pg_catalog.make_interval(hours => n::int)   when 'n' then t + pg_catalog.make_interval(mins => n::int)   when 's' then t + pg_catalog.make_interval(secs => n)   end;  if t is null then raise exception 'dateadd: invalid interval or date'; end if;  return pg_catalog.to_char(t, 'YYYY-MM-DD HH24:MI:SS'); end $$
--;
create or replace function public.datediff(i text, a text, b text) returns bigint language plpgsql stable as $$ declare ta timestamp; tb timestamp; u text := pg_catalog.lower(pg_catalog.btrim(i));  sa bigint; sb bigint; begin  if a is null or b is null then return null; end if;  ta := pg_catalog.btrim(a)::timestamp; tb := pg_catalog.btrim(b)::timestamp;  sa := pg_catalog.floor(extract(epoch from ta))::bigint;  sb := pg_catalog.floor(extract(epoch from tb))::bigint;  case u   when 'yyyy' then return extract(year from tb)::bigint - extract(year from ta)::bigint;   when 'q' then return (extract(year from tb)::bigint - extract(year from ta)::bigint) * 4    + (extract(month from tb)::bigint - 1) / 3 - (extract(month from ta)::bigint - 1) / 3;   when 'm' then return (extract(year from tb)::bigint - extract(year from ta)::bigint) * 12    + extract(month from tb)::bigint - extract(month from ta)::bigint;   when 'd', 'y', 'w' then return tb::date - ta::date;   when 'ww' then return pg_catalog.floor((pg_catalog.to_char(tb, 'J')::bigint + 1) / 7.0)    - pg_catalog.floor((pg_catalog.to_char(ta, 'J')::bigint + 1) / 7.0);   when 'h' then return pg_catalog.floor(sb / 3600.0) - pg_catalog.floor(sa / 3600.0);   when 'n' then return pg_catalog.floor(sb / 60.0) - pg_catalog.floor(sa / 60.0);   when 's' then return sb - sa;   else raise exception 'datediff: invalid interval or date';  end case; end $$
--;
create table tbperson (per_id bigint not null primary key, per_name text collate nocase unique)
--;
create table tbcontact (per_id bigint not null, cnt_pos bigint not null, cnt_kind text not null, cnt_value text not null, unique (per_id, cnt_kind, cnt_value))
--;
create index tbcontact_value on tbcontact (cnt_value)
--;
alter table tbalertusr add column per_id bigint
--;
insert into tbperson (per_id, per_name) select row_number() over (order by m), case when count(nm) over (partition by lower(nm)) > 1 then nm || ' (' || m || ')' else nm end from (select usr_mobile as m, max(nullif(usr_name, '')) as nm from tbalertusr where usr_mobile <> '' group by usr_mobile) x
--;
insert into tbcontact (per_id, cnt_pos, cnt_kind, cnt_value) select row_number() over (order by usr_mobile), 1, 'sms', usr_mobile from tbalertusr where usr_mobile <> '' group by usr_mobile
--;
update tbalertusr set per_id = (select c.per_id from tbcontact c where c.cnt_kind = 'sms' and c.cnt_value = tbalertusr.usr_mobile)
--;
create table tbclient (cli_id bigint not null primary key, cli_address text not null unique, cli_name text, cli_token text, cli_groups text, cli_rate bigint default 0)
--;
insert into tbclient (cli_id, cli_address) select row_number() over (order by IP11, IP21, IP31, IP41), IP11 || '.' || IP21 || '.' || IP31 || '.' || IP41 from (select distinct IP11, IP21, IP31, IP41 from tbIPAllowed) x
--;
alter table tbalert add column alr_client bigint
--;
alter table tboutqueue add column msggroup text
--;
alter table tboutqueue add column msgturn bigint default 1
--;
create index tboutqueue_turn on tboutqueue (msgoutpri, msgturn, msgout)
--;
create index tbalertlvl_rsp on tbalertlvl (rsp_code)
--;
create index tbsent_rsp on tbsent (rsp_code)
--;
create index tboutqueue_rsp on tboutqueue (rsp_code)
--;
create table tbwrongcode (wc_sender text not null, wc_at bigint not null)
--;
create index tbwrongcode_sender on tbwrongcode (wc_sender, wc_at)
--;
create index tbwrongcode_at on tbwrongcode (wc_at)
--;
create table tbintegration (int_id bigint not null primary key, int_name text collate nocase not null unique, int_group text collate nocase not null, int_kind text not null, int_key text not null unique, int_rate bigint default 0, int_created text collate "C" default (public.now()))
--;
create table tbheartbeat (hb_name text collate nocase not null primary key, hb_group text collate nocase not null, hb_every bigint not null, hb_last bigint, hb_missed bigint, hb_created text collate "C" default (public.now()))
--;
alter table tbalert add column alr_priority bigint
--;
alter table tbalertlvl add column lvl_ack_by text
--;
alter table tbalertlvl add column lvl_ack_via text
--;
create index tbalertnew_alert on tbalertnew (alr_code)
--;
create index tboutqueue_group on tboutqueue (msggroup, msgturn)
--;
create table tbrotation (rot_id bigint not null primary key, rot_name text collate nocase not null unique, rot_zone text not null, rot_kind text not null, rot_length bigint not null, rot_start text not null, rot_hold_per bigint, rot_hold_until bigint, rot_created text collate "C" default (public.now()))
--;
create table tbrotmember (rot_id bigint not null, rm_pos bigint not null, per_id bigint not null, primary key (rot_id, rm_pos))
--;
create table tbschedule (sch_id bigint not null primary key, sch_name text collate nocase not null unique, sch_zone text not null, sch_notices bigint default 0, sch_noticed bigint, sch_created text collate "C" default (public.now()))
--;
create table tbschedrule (sch_id bigint not null, sr_pos bigint not null, sr_days bigint not null, sr_start text not null, sr_end text not null, per_id bigint, rot_id bigint, primary key (sch_id, sr_pos))
--;
create table tboverride (ovr_id bigint not null primary key, sch_id bigint not null, ovr_kind text not null, ovr_start bigint not null, ovr_end bigint not null, per_id bigint not null, ovr_with bigint, ovr_reason text, ovr_by text, ovr_created text collate "C" default (public.now()))
--;
create index tboverride_sch on tboverride (sch_id, ovr_end)
--;
create table tblvltarget (grp_code text collate nocase not null, usr_lvl bigint not null, tg_pos bigint not null, per_id bigint, sch_id bigint, rot_id bigint, primary key (grp_code, usr_lvl, tg_pos))
--;
create table tbmaint (mnt_id bigint not null primary key, grp_code text collate nocase not null, mnt_start bigint not null, mnt_end bigint not null, mnt_reason text, mnt_by text, mnt_weekly bigint default 0, mnt_drop bigint default 0, mnt_created text collate "C" default (public.now()))
--;
create index tbmaint_grp on tbmaint (grp_code)
--;
alter table tbalertlvl add column lvl_paged text
--;
alter table tbalert add column alr_hold bigint
--;
create table tbschema (version bigint not null primary key, applied_at text collate "C")
--;
insert into tbschema (version, applied_at) values (1, null)
--;
insert into tbschema (version, applied_at) values (2, null)
--;
insert into tbschema (version, applied_at) values (3, null)
--;
insert into tbschema (version, applied_at) values (4, null)
--;
insert into tbschema (version, applied_at) values (5, null)
--;
insert into tbschema (version, applied_at) values (6, null)
--;
insert into tbschema (version, applied_at) values (7, null)
--;
insert into tbschema (version, applied_at) values (8, null)
--;
insert into tbschema (version, applied_at) values (9, null)
--;
insert into tbschema (version, applied_at) values (10, null)
--;
insert into tbschema (version, applied_at) values (11, null)
--;
insert into tbschema (version, applied_at) values (12, null)
--;
insert into tbschema (version, applied_at) values (13, null)
--;
insert into tbschema (version, applied_at) values (14, null)
--;
insert into tbschema (version, applied_at) values (15, null)
--;
insert into tbschema (version, applied_at) values (16, null)
--;
insert into tbschema (version, applied_at) values (17, null)
--;
insert into tbschema (version, applied_at) values (18, null)
--;
insert into tbschema (version, applied_at) values (19, null)
--;
insert into tbschema (version, applied_at) values (20, null)
--;
