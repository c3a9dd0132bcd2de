// The line view's page: reads the four API calls every few seconds and
// shows them, without reloading. Every text from the store goes into the
// page as text (textContent), never as markup.
"use strict";

(function () {
  const REFRESH_MS = 5000;
  const REQUEST_TIMEOUT_MS = 15000;
  const UNITS_SHOWN = 20;
  // A station's yield: green from GOOD up, amber from FAIR up, red below.
  const GOOD = 0.95;
  const FAIR = 0.85;

  // The token: given once as ?token=..., then kept for this tab and taken
  // out of the address bar.
  const params = new URLSearchParams(window.location.search);
  if (params.has("token")) {
    sessionStorage.setItem("qt70-token", params.get("token"));
    params.delete("token");
    const rest = params.toString();
    history.replaceState(null, "", window.location.pathname + (rest ? "?" + rest : ""));
  }
  const token = sessionStorage.getItem("qt70-token");

  const $ = (id) => document.getElementById(id);
  let chart = null;
  let shownOnce = false;

  function percent(x) {
    return x === null || x === undefined ? "–" : (x * 100).toFixed(1) + " %";
  }
  function grade(x) {
    if (x === null || x === undefined) return "";
    return x >= GOOD ? "good" : x >= FAIR ? "fair" : "poor";
  }
  function clock(iso) {
    if (!iso) return "–";
    const d = new Date(iso);
    const today = new Date();
    const time = d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
    if (d.toDateString() === today.toDateString()) return time;
    return d.toLocaleDateString([], { month: "short", day: "numeric" }) + " " + time;
  }
  function cell(row, text, className) {
    const td = document.createElement("td");
    td.textContent = text;
    if (className) td.className = className;
    td.title = text;
    row.appendChild(td);
    return td;
  }
  function bar(row, fraction, kind) {
    const td = document.createElement("td");
    const outer = document.createElement("div");
    outer.className = "bar" + (kind ? " " + kind : "");
    const inner = document.createElement("span");
    inner.style.width = Math.max(0, Math.min(100, fraction * 100)).toFixed(1) + "%";
    outer.appendChild(inner);
    td.appendChild(outer);
    row.appendChild(td);
  }
  function fill(tableId, emptyId, items, draw) {
    const body = $(tableId).tBodies[0];
    const rows = items.map((item) => {
      const tr = document.createElement("tr");
      draw(tr, item);
      return tr;
    });
    body.replaceChildren(...rows);
    $(emptyId).hidden = items.length > 0;
  }

  async function api(path) {
    const headers = token ? { Authorization: "Bearer " + token } : {};
    // A server that does not answer is reported, not waited for forever.
    let response;
    try {
      response = await fetch(path, { headers: headers, cache: "no-store",
                                     signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS) });
    } catch (e) {
      throw new Error(e.name === "TimeoutError" ? "the line view did not answer within 15 s"
                                                : "the line view cannot be reached");
    }
    let body = null;
    try {
      body = await response.json();
    } catch (e) {
      body = null;
    }
    if (!response.ok) {
      const why = body && body.error ? body.error : "HTTP " + response.status;
      throw new Error(why);
    }
    return body;
  }

  function showSummary(s) {
    $("yield").textContent = percent(s.yield);
    $("yield").className = "value " + grade(s.yield);
    $("units-per-hour").textContent = String(s.units_per_hour);
    $("passed").textContent = String(s.passed);
    $("failed").textContent = String(s.failed);
    $("skipped").textContent = String(s.skipped);
    fill("stations", "no-stations", s.stations, (tr, st) => {
      tr.className = grade(st.yield);
      tr.dataset.station = st.station;
      cell(tr, st.station, "name");
      cell(tr, percent(st.yield), "num yield " + grade(st.yield));
      cell(tr, String(st.passed), "num passed-count");
      cell(tr, String(st.failed), "num failed-count");
      cell(tr, String(st.skipped), "num skipped-count narrow-hide");
      cell(tr, String(st.units_per_hour), "num narrow-hide");
      cell(tr, clock(st.last_unit), "num wide");
    });
    fill("pools", "no-pools", s.pools, (tr, p) => {
      const size = p.last - p.first + 1;
      cell(tr, p.name);
      cell(tr, String(p.free), "num");
      cell(tr, p.next_serial === null ? "none left" : p.next_serial);
      bar(tr, size > 0 ? (size - p.free) / size : 1, "used");
    });
  }

  function showUnits(u) {
    fill("units", "no-units", u.units, (tr, unit) => {
      cell(tr, clock(unit.started));
      cell(tr, unit.station);
      cell(tr, unit.target, "wide");
      cell(tr, unit.serial === null ? "" : unit.serial);
      const result = cell(tr, unit.result);
      result.replaceChildren();
      const tag = document.createElement("span");
      tag.className = "tag " + unit.outcome;
      tag.textContent = unit.result;
      result.appendChild(tag);
      cell(tr, unit.reason, "wide");
      cell(tr, unit.duration_s.toFixed(1) + " s", "num wide");
    });
  }

  function showFailures(f) {
    fill("failures", "no-failures", f.causes, (tr, c) => {
      const td = cell(tr, c.reason || c.result);
      const result = document.createElement("span");
      result.className = "cause-result";
      result.textContent = c.result;
      td.appendChild(result);
      cell(tr, String(c.count), "num");
      bar(tr, c.share, "");
    });
  }

  function showHourly(h) {
    if (typeof Chart === "undefined") {
      $("chart-missing").hidden = false;
      return;
    }
    const labels = h.start.map((iso) =>
      new Date(iso).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" }));
    const yieldPercent = h.yield.map((y) => (y === null ? null : y * 100));
    if (chart) {
      chart.data.labels = labels;
      chart.data.datasets[0].data = h.passed;
      chart.data.datasets[1].data = h.failed;
      chart.data.datasets[2].data = yieldPercent;
      chart.update("none");
      return;
    }
    Chart.defaults.color = "#8b98a5";
    Chart.defaults.borderColor = "#26313d";
    Chart.defaults.font.family = getComputedStyle(document.documentElement).fontFamily;
    chart = new Chart($("hourly-chart"), {
      data: {
        labels: labels,
        datasets: [
          { type: "bar", label: "passed", data: h.passed, backgroundColor: "#2ea043", stack: "units", yAxisID: "units", order: 2 },
          { type: "bar", label: "failed", data: h.failed, backgroundColor: "#e5534b", stack: "units", yAxisID: "units", order: 2 },
          { type: "line", label: "yield %", data: yieldPercent, borderColor: "#4493f8", backgroundColor: "#4493f8",
            yAxisID: "yield", pointRadius: 2, tension: 0.2, spanGaps: true, order: 1 },
        ],
      },
      options: {
        animation: false,
        maintainAspectRatio: false,
        interaction: { mode: "index", intersect: false },
        scales: {
          x: { stacked: true, grid: { display: false }, ticks: { maxRotation: 0, autoSkipPadding: 12 } },
          units: { stacked: true, beginAtZero: true, position: "left", title: { display: true, text: "units" } },
          yield: { min: 0, max: 100, position: "right", grid: { drawOnChartArea: false }, title: { display: true, text: "yield %" } },
        },
        plugins: { legend: { labels: { boxWidth: 14 } } },
      },
    });
  }

  let busy = false;
  async function refresh() {
    // A slow store makes the next tick wait rather than pile requests up.
    if (busy) return;
    busy = true;
    try {
      const [summary, units, hourly, failures] = await Promise.all([
        api("/api/summary"),
        api("/api/units?limit=" + UNITS_SHOWN),
        api("/api/hourly?hours=24"),
        api("/api/failures"),
      ]);
      showSummary(summary);
      showUnits(units);
      showFailures(failures);
      showHourly(hourly);
      $("problem").hidden = true;
      $("status").className = "status";
      $("status").textContent = "updated " + clock(summary.now);
      document.body.dataset.state = "ok";
      if (!shownOnce) {
        shownOnce = true;
        performance.mark("qt70-data-shown");
      }
    } catch (e) {
      $("problem").textContent = e.message;
      $("problem").hidden = false;
      $("status").className = "status stale";
      $("status").textContent = shownOnce ? "not updated" : "no data";
      document.body.dataset.state = "error";
    } finally {
      busy = false;
    }
  }

  refresh();
  setInterval(refresh, REFRESH_MS);
})();
