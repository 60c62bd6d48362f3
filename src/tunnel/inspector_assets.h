/*
 * Browser side of a live request table: a script that filters and extends the rows, and the
 * stylesheet that colours them. The script needs elements with the ids requests, empty, filters,
 * f-tunnel, f-status and f-q, and does nothing where the requests table is absent. Filters read
 * the data attributes of a row, so rows already in the page must carry the same tunnel, class and
 * target attributes that addRow sets. New rows arrive as JSON messages from /events, and their
 * status class, prefixed with "s", picks a colour rule in the stylesheet.
 */
#pragma once

// The inspector's script and stylesheet, served from its own origin (the
// pages allow no other script). Request data reaches the page through
// textContent and dataset only, never as markup.

#include <string_view>

namespace zori::tunnel::inspect {

// New rows go in at the top and rows past 500 are deleted from the bottom, so the oldest leave
// first; rows hidden by a filter count towards the 500 too. The target filter is a case-sensitive
// substring match on path plus query. A tunnel not yet in the drop-down gets its own option when
// its first row arrives. Sizes step at 1024, so 1536 bytes reads "1.5 KiB". The text must not
// contain the raw string's closing delimiter.
inline constexpr std::string_view kScript = R"JS('use strict';
(function () {
  const table = document.getElementById('requests');
  if (!table) return;
  const rows = table.tBodies[0];
  const empty = document.getElementById('empty');
  const form = document.getElementById('filters');
  const tunnel = document.getElementById('f-tunnel');
  const status = document.getElementById('f-status');
  const text = document.getElementById('f-q');
  const kept = 500;

  function matches(row) {
    if (tunnel.value && row.dataset.tunnel !== tunnel.value) return false;
    if (status.value && row.dataset.class !== status.value) return false;
    if (text.value && !row.dataset.target.includes(text.value)) return false;
    return true;
  }
  function apply() {
    let shown = 0;
    for (const row of rows.rows) {
      row.hidden = !matches(row);
      if (!row.hidden) shown++;
    }
    empty.hidden = shown > 0;
  }
  for (const input of [tunnel, status, text]) input.addEventListener('input', apply);
  form.addEventListener('submit', function (event) {
    event.preventDefault();
    apply();
  });

  function size(bytes) {
    if (bytes < 1024) return bytes + ' B';
    if (bytes < 1048576) return (bytes / 1024).toFixed(1) + ' KiB';
    return (bytes / 1048576).toFixed(1) + ' MiB';
  }
  function cell(row, value) {
    const td = row.insertCell();
    td.textContent = value;
    return td;
  }
  function addRow(r) {
    const target = r.query ? r.path + '?' + r.query : r.path;
    const row = rows.insertRow(0);
    row.dataset.tunnel = r.tunnel;
    row.dataset.class = r.status_class;
    row.dataset.target = target;
    cell(row, r.time.substring(11, 23));
    cell(row, r.tunnel);
    cell(row, r.method);
    const where = cell(row, '');
    where.className = 'target';
    const link = document.createElement('a');
    link.href = '/requests/' + encodeURIComponent(String(r.id));
    link.textContent = target;
    where.appendChild(link);
    if (r.replay_of) {
      const mark = document.createElement('span');
      mark.className = 'replay';
      mark.textContent = 'replay';
      where.append(' ', mark);
    }
    cell(row, r.error ? 'error: ' + r.error : String(r.status)).className = 's' + r.status_class;
    cell(row, r.duration_ms.toFixed(1) + ' ms');
    cell(row, size(r.request_bytes));
    cell(row, size(r.response_bytes));
    if (![...tunnel.options].some((o) => o.value === r.tunnel)) {
      const option = document.createElement('option');
      option.value = r.tunnel;
      option.textContent = r.tunnel;
      tunnel.appendChild(option);
    }
    while (rows.rows.length > kept) rows.deleteRow(-1);
    row.hidden = !matches(row);
    if (!row.hidden) empty.hidden = true;
  }

  apply();
  const events = new EventSource('/events');
  events.onmessage = function (event) {
    addRow(JSON.parse(event.data));
  };
})();
)JS";

// Long lines in pre wrap, but pre.hex turns wrapping off so the columns of a dump stay aligned and
// scroll sideways instead. A 404 row has class "4xx" and so takes .s4xx; failed requests take
// .serror.
inline constexpr std::string_view kStyle =
    R"CSS(body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; }
table { border-collapse: collapse; }
th, td { text-align: left; padding: 0.2em 0.6em; border-bottom: 1px solid #ddd; vertical-align: top; }
td.target { word-break: break-all; max-width: 40em; }
pre { background: #f6f6f6; padding: 0.6em; overflow-x: auto; white-space: pre-wrap; word-break: break-all; }
pre.hex { white-space: pre; }
.s2xx { color: #176f2c; } .s3xx { color: #1d4f91; } .s4xx { color: #8a5a00; }
.s5xx, .serror { color: #a11; }
.replay { background: #e8e0ff; border-radius: 3px; padding: 0 0.3em; font-size: 85%; }
.none, .cut { color: #777; }
table.headers th { font-weight: 600; }
)CSS";

}  // namespace zori::tunnel::inspect
