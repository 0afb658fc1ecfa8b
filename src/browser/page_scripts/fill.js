// The fill script: finds the user-name, password and one-time-code fields of a sign-in page, marks
// them by role, focuses, submits and clears. It runs in an isolated world of the page inside every
// step call, and it never reads out or answers a field's value. Every property is read through
// this world's own prototypes: a page can name an element after a property of the document.
(function () {
  "use strict";
  var root = typeof TAVLIN_ROOT === "object" && TAVLIN_ROOT !== null ? TAVLIN_ROOT : globalThis;
  var MARK = "data-tavlin-bridge";

  function getter(proto, name) {
    return Object.getOwnPropertyDescriptor(proto, name).get;
  }
  var docQueryAll = Document.prototype.querySelectorAll;
  var docActive = getter(Document.prototype, "activeElement");
  var docReady = getter(Document.prototype, "readyState");
  var elQueryAll = Element.prototype.querySelectorAll;
  var elMatches = Element.prototype.matches;
  var elClosest = Element.prototype.closest;
  var elGetAttr = Element.prototype.getAttribute;
  var elSetAttr = Element.prototype.setAttribute;
  var elRemoveAttr = Element.prototype.removeAttribute;
  var elRect = Element.prototype.getBoundingClientRect;
  var elTag = getter(Element.prototype, "tagName");
  var nodeConnected = getter(Node.prototype, "isConnected");
  var htmlFocus = HTMLElement.prototype.focus;
  var htmlClick = HTMLElement.prototype.click;
  var inputType = getter(HTMLInputElement.prototype, "type");
  var inputValue = getter(HTMLInputElement.prototype, "value");
  var inputSetValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
  var inputReadOnly = getter(HTMLInputElement.prototype, "readOnly");
  var inputMaxLength = getter(HTMLInputElement.prototype, "maxLength");
  var inputForm = getter(HTMLInputElement.prototype, "form");
  var inputSelect = HTMLInputElement.prototype.select;
  var areaValue = getter(HTMLTextAreaElement.prototype, "value");
  var areaSetValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
  var areaSelect = HTMLTextAreaElement.prototype.select;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var styleValue = CSSStyleDeclaration.prototype.getPropertyValue;
  var computedStyle = getComputedStyle;
  var elCheckVisibility = Element.prototype.checkVisibility;
  var elScrollIntoView = Element.prototype.scrollIntoView;
  var nodeRoot = Node.prototype.getRootNode;
  var docFromPoint = Document.prototype.elementFromPoint;
  var shadowFromPoint = ShadowRoot.prototype.elementFromPoint;
  var nodeParent = getter(Node.prototype, "parentNode");
  var nodeKind = getter(Node.prototype, "nodeType");
  var elSlot = getter(Element.prototype, "assignedSlot");
  var shadowHost = getter(ShadowRoot.prototype, "host");
  var labelControl = getter(HTMLLabelElement.prototype, "control");
  var inputPlaceholder = getter(HTMLInputElement.prototype, "placeholder");
  // A field narrower or lower than this is no place for a person to type: a line of text does
  // not fit in it.
  var MIN_WIDTH = 16;
  var MIN_HEIGHT = 10;
  // Paint or opacity fainter than this does not show.
  var MIN_OPACITY = 0.1;
  // Where a field is looked at: its centre, then halfway from it to each side. The centre and at
  // least MIN_SPOTS of them must show the field itself (the driver counts the same way).
  var SPOTS = [[0.5, 0.5], [0.25, 0.5], [0.75, 0.5], [0.5, 0.25], [0.5, 0.75]];
  var MIN_SPOTS = 3;
  // The mark of a field the driver found drawn over, passed over until its detect ends.
  var COVERED = "covered";

  var TEXT_TYPES = ["text", "email", "tel", "number", "search", "url"];
  var USERNAME = [
    'input[autocomplete="username"]', "#loginEmail", 'input[type="email"]', 'input[name*="user" i]',
    'input[name*="email" i]', 'input[name*="login" i]', 'input[id*="email" i]', 'input[id*="user" i]'
  ];
  var USERNAME_STRONG = ['input[autocomplete="username"]', "#loginEmail"];
  var NUMERIC_CODE = 'input[inputmode="numeric"][maxlength]';
  var CODE = [
    'input[autocomplete="one-time-code"]', "#mfaCode", 'input[name*="otp" i]', 'input[name*="code" i]',
    'input[id*="otp" i]', 'input[id*="code" i]', NUMERIC_CODE
  ];
  var SUBMIT = [
    'button[type="submit"]', "#loginBtn", "#mfaBtn", 'button[id*="login" i]', 'button[id*="sign" i]',
    'button[id*="submit" i]', 'button[id*="verify" i]', 'button[id*="continue" i]', ".auth-btn",
    'input[type="submit"]'
  ];
  var FORM_EXTRA = "button:not([type])";
  var ROLES = ["username", "password", "otp"];

  function tag(el) {
    return elTag.call(el);
  }
  function isInput(el) {
    return el instanceof HTMLInputElement;
  }
  function isArea(el) {
    return el instanceof HTMLTextAreaElement;
  }
  function attrType(el) {
    var t = elGetAttr.call(el, "type");
    return t === null ? "" : String(t).toLowerCase();
  }
  function queryAll(sel, within) {
    try {
      if (within) return Array.from(elQueryAll.call(within, sel));
      return Array.from(docQueryAll.call(document, sel));
    } catch (e) {
      return [];
    }
  }
  function matches(el, sel) {
    try {
      return elMatches.call(el, sel);
    } catch (e) {
      return false;
    }
  }
  // A field counts only where a person could see it and type into it: rendered, inside the
  // viewport (once scrolled there, when `scroll` allows), a line of text high and two characters
  // wide, something of it painted, not faded out through its own or any ancestor's opacity or
  // filter, and not covered: at its spots the element on top is the field (or its label). What
  // lets clicks through is not seen here; the driver asks the browser what is drawn on top.
  function visible(el, scroll) {
    if (!el || !nodeConnected.call(el)) return false;
    if (matches(el, ":disabled")) return false;
    if (attrType(el) === "hidden") return false;
    if (!elCheckVisibility.call(el, { visibilityProperty: true, opacityProperty: true })) return false;
    var r = elRect.call(el);
    if (!(r.width >= MIN_WIDTH && r.height >= MIN_HEIGHT)) return false;
    var s = computedStyle(el);
    if (styleValue.call(s, "visibility") !== "visible" || styleValue.call(s, "display") === "none") return false;
    if (!painted(el, s)) return false;
    if (seenOpacity(el) < MIN_OPACITY) return false;
    if (!inViewport(r)) {
      if (!scroll) return false;
      try {
        elScrollIntoView.call(el, { block: "center", inline: "center" });
      } catch (e) {
        return false;
      }
      r = elRect.call(el);
      if (!inViewport(r)) return false;
    }
    return onTop(el, r);
  }
  function onTop(el, r) {
    var rootNode = nodeRoot.call(el);
    var shown = 0;
    for (var i = 0; i < SPOTS.length; i++) {
      var x = r.left + r.width * SPOTS[i][0];
      var y = r.top + r.height * SPOTS[i][1];
      var hit = rootNode instanceof ShadowRoot ? shadowFromPoint.call(rootNode, x, y) : docFromPoint.call(document, x, y);
      var label = hit && hit !== el ? elClosest.call(hit, "label") : null;
      if (hit === el || (!!label && labelControl.call(label) === el)) shown++;
      else if (i === 0) return false;
    }
    return shown >= MIN_SPOTS;
  }
  function inViewport(r) {
    var w = innerWidth;
    var h = innerHeight;
    return r.left >= 0 && r.top >= 0 && r.right <= w && r.bottom <= h;
  }
  // The parent in the tree as it is rendered: a slotted element's slot, a shadow root's host.
  function flatParent(el) {
    var slot = elSlot.call(el);
    if (slot) return slot;
    var up = nodeParent.call(el);
    if (up && up instanceof ShadowRoot) return shadowHost.call(up);
    return up;
  }
  // The opacity the field is seen with: its own and every ancestor's opacity, each times the
  // opacity() functions of its filter. An SVG filter (url()) may erase what it draws; what it does
  // is not read here, so it counts as erasing.
  function seenOpacity(el) {
    var opacity = 1;
    for (var up = el; up && nodeKind.call(up) === 1; up = flatParent(up)) {
      var s = computedStyle(up);
      var o = parseFloat(styleValue.call(s, "opacity"));
      if (!isNaN(o)) opacity *= o;
      opacity *= filterOpacity(String(styleValue.call(s, "filter")));
    }
    return opacity;
  }
  function filterOpacity(filter) {
    if (filter === "" || filter === "none") return 1;
    if (filter.indexOf("url(") >= 0) return 0;
    var found = 1;
    var pattern = /opacity\(\s*([-+0-9.eE]+)(%?)\s*\)/g;
    for (var m = pattern.exec(filter); m; m = pattern.exec(filter)) {
      var v = parseFloat(m[1]);
      if (m[2] === "%") v /= 100;
      if (!isNaN(v)) found *= Math.min(1, Math.max(0, v));
    }
    return found;
  }
  // The alpha of a computed colour: "rgb(…)" is opaque, "rgba(…, a)" and the other spaces'
  // "… / a)" carry theirs.
  function alpha(color) {
    var c = String(color).trim();
    if (c === "transparent") return 0;
    var part = null;
    var slash = c.lastIndexOf("/");
    if (slash >= 0) {
      part = c.slice(slash + 1, c.lastIndexOf(")"));
    } else if (c.indexOf("rgba(") === 0 || c.indexOf("hsla(") === 0) {
      var parts = c.slice(5, c.lastIndexOf(")")).split(",");
      if (parts.length === 4) part = parts[3];
    }
    if (part === null) return 1;
    var v = parseFloat(part);
    if (part.indexOf("%") >= 0) v /= 100;
    return isNaN(v) ? 1 : v;
  }
  function shows(color) {
    return alpha(color) >= MIN_OPACITY;
  }
  function lineShows(s, side) {
    var style = styleValue.call(s, side + "-style");
    return style !== "none" && style !== "hidden" && parseFloat(styleValue.call(s, side + "-width")) > 0 &&
      shows(styleValue.call(s, side + "-color"));
  }
  // A shadow shows when one of its layers has a colour that shows.
  function shadowShows(shadow) {
    if (shadow === "" || shadow === "none") return false;
    var colour = /(rgba?|hsla?|hwb|lab|lch|oklab|oklch|color)\([^)]*\)/g;
    for (var m = colour.exec(shadow); m; m = colour.exec(shadow)) {
      if (shows(m[0])) return true;
    }
    return false;
  }
  // Something of the field is painted: its text, background, a border or outline, a shadow, or a
  // placeholder a person can read. A field with all of them transparent draws nothing at all.
  function painted(el, s) {
    if (shows(styleValue.call(s, "-webkit-text-fill-color"))) return true;
    if (parseFloat(styleValue.call(s, "-webkit-text-stroke-width")) > 0 && shows(styleValue.call(s, "-webkit-text-stroke-color")))
      return true;
    if (shows(styleValue.call(s, "background-color")) || styleValue.call(s, "background-image") !== "none") return true;
    var sides = ["border-top", "border-right", "border-bottom", "border-left", "outline"];
    for (var i = 0; i < sides.length; i++) {
      if (lineShows(s, sides[i])) return true;
    }
    if (shadowShows(String(styleValue.call(s, "box-shadow")))) return true;
    if (isInput(el) && String(inputPlaceholder.call(el)) !== "") {
      var p = computedStyle(el, "::placeholder");
      if (shows(styleValue.call(p, "-webkit-text-fill-color"))) return true;
    }
    return false;
  }
  function textLike(el) {
    if (tag(el) !== "INPUT") return false;
    var t = attrType(el) || "text";
    return TEXT_TYPES.indexOf(t) >= 0;
  }
  function usable(el) {
    return visible(el, true) && elGetAttr.call(el, "aria-disabled") !== "true";
  }
  // The first match in sight, selectors in order, then elements in document order; passed over:
  // the fields the driver found drawn over.
  //
  // A field below the first screen counts, but only when none is in sight as the page shows: a
  // person reaches it by scrolling and sees it there (long pages and small windows put real
  // sign-in forms below the fold), while a page that tucks a second form away out of sight must
  // not draw the fill away from the one the person is looking at.
  function firstVisible(selectors, test, passed) {
    for (var pass = 0; pass < 2; pass++) {
      for (var i = 0; i < selectors.length; i++) {
        var found = queryAll(selectors[i]);
        for (var j = 0; j < found.length; j++) {
          var el = found[j];
          if (passed.indexOf(el) < 0 && visible(el, pass === 1) && test(el, selectors[i])) return el;
        }
      }
    }
    return null;
  }
  function valueOf(el) {
    if (isInput(el)) return inputValue.call(el);
    if (isArea(el)) return areaValue.call(el);
    return "";
  }
  function readOnly(el) {
    return isInput(el) && inputReadOnly.call(el);
  }

  function findFields(passed) {
    passed = passed || [];
    var password = firstVisible(['input[type="password"]'], function () {
      return true;
    }, passed);
    var otp = firstVisible(CODE, function (el, sel) {
      if (el === password || !textLike(el)) return false;
      if (sel !== NUMERIC_CODE) return true;
      var n = inputMaxLength.call(el);
      return n >= 6 && n <= 8;
    }, passed);
    var username = firstVisible(USERNAME, function (el) {
      return el !== password && el !== otp && textLike(el);
    }, passed);
    var strong = false;
    if (username) {
      for (var i = 0; i < USERNAME_STRONG.length; i++) {
        if (matches(username, USERNAME_STRONG[i])) strong = true;
      }
    }
    return { username: username, password: password, otp: otp, strong: strong };
  }
  function report(f) {
    return {
      url: location.href,
      ready: docReady.call(document),
      username: !!f.username,
      username_editable: !!f.username && !readOnly(f.username),
      username_strong: !!f.username && f.strong,
      password: !!f.password,
      otp: !!f.otp,
      otp_editable: !!f.otp && !readOnly(f.otp)
    };
  }
  function marked(role) {
    var all = queryAll("[" + MARK + "]");
    for (var i = 0; i < all.length; i++) {
      if (elGetAttr.call(all[i], MARK) === role) return all[i];
    }
    return null;
  }
  function markedAll(role) {
    return queryAll("[" + MARK + "]").filter(function (el) {
      return elGetAttr.call(el, MARK) === role;
    });
  }
  function unmarkAll() {
    queryAll("[" + MARK + "]").forEach(function (el) {
      elRemoveAttr.call(el, MARK);
    });
  }
  function setValue(el, text) {
    if (isInput(el)) inputSetValue.call(el, text);
    else if (isArea(el)) areaSetValue.call(el, text);
    else return false;
    dispatch.call(el, new Event("input", { bubbles: true }));
    dispatch.call(el, new Event("change", { bubbles: true }));
    return true;
  }
  function typeOf(el) {
    return isInput(el) ? inputType.call(el) : attrType(el);
  }

  var steps = {
    location: function () {
      return { url: location.href, ready: docReady.call(document) };
    },
    // Tagging anew: every mark goes first. A detect the driver repeats because a field it found
    // was drawn over ("again") keeps passing over the fields marked covered during it.
    detect: function (arg) {
      var passed = arg && arg.again === true ? markedAll(COVERED) : [];
      unmarkAll();
      passed.forEach(function (el) {
        elSetAttr.call(el, MARK, COVERED);
      });
      var f = findFields(passed);
      if (arg && arg.tag === true) {
        for (var i = 0; i < ROLES.length; i++) {
          if (f[ROLES[i]]) elSetAttr.call(f[ROLES[i]], MARK, ROLES[i]);
        }
      }
      return report(f);
    },
    probe: function () {
      return report(findFields());
    },
    focus: function (arg) {
      var el = marked(arg.role);
      if (!el || !visible(el, true)) return { focused: false, url: location.href };
      if (arg.clear === true) setValue(el, "");
      htmlFocus.call(el);
      try {
        if (isInput(el)) inputSelect.call(el);
        else if (isArea(el)) areaSelect.call(el);
      } catch (e) {
        // Some input types have no selection; focus is what counts.
      }
      return { focused: docActive.call(document) === el, type: typeOf(el), url: location.href };
    },
    submit: function (arg) {
      var anchor = marked(arg.role) || marked("password") || marked("otp") || marked("username");
      var control = null;
      if (anchor) {
        var form = isInput(anchor) ? inputForm.call(anchor) : elClosest.call(anchor, "form");
        if (form) {
          var inForm = SUBMIT.concat([FORM_EXTRA]);
          for (var i = 0; i < inForm.length && !control; i++) {
            control = queryAll(inForm[i], form).filter(usable)[0] || null;
          }
        }
      }
      if (!control) {
        for (var k = 0; k < SUBMIT.length && !control; k++) {
          control = queryAll(SUBMIT[k]).filter(usable)[0] || null;
        }
      }
      if (!control) return { clicked: false };
      elSetAttr.call(control, MARK, "submit");
      htmlClick.call(control);
      return { clicked: true };
    },
    clear: function (arg) {
      var roles = Array.isArray(arg.roles) ? arg.roles : [];
      var emptied = [];
      function empty(el) {
        if (emptied.indexOf(el) >= 0) return;
        if (setValue(el, "")) emptied.push(el);
      }
      var found = null;
      for (var i = 0; i < roles.length; i++) {
        var els = markedAll(roles[i]);
        if (els.length) {
          els.forEach(empty);
        } else if (ROLES.indexOf(roles[i]) >= 0) {
          found = found || findFields();
          var el = found[roles[i]];
          if (el && valueOf(el) !== "") empty(el);
        }
      }
      queryAll('input[type="password"]').forEach(function (el) {
        if (valueOf(el) !== "") empty(el);
      });
      return { cleared: emptied.length };
    },
    cleanup: function () {
      unmarkAll();
      return { ok: true };
    },
    // Puts the value into this very field through its native setter, with the events typing
    // causes: the value never goes to whatever element has the focus, so a page that moves the
    // focus elsewhere (into another origin's frame) cannot catch it.
    set_value: function (arg) {
      var el = marked(arg.role);
      if (!el || typeof arg.value !== "string") return { set: false };
      // The field checked a moment ago is no longer one a person could see: the page changed it.
      if (!visible(el, true)) return { moved: true };
      if (arg.role === "password" && !(isInput(el) && inputType.call(el) === "password")) return { set: false };
      if (readOnly(el)) return { set: false };
      if (isInput(el)) inputSetValue.call(el, arg.value);
      else if (isArea(el)) areaSetValue.call(el, arg.value);
      else return { set: false };
      dispatch.call(el, new InputEvent("input", { bubbles: true, composed: true, inputType: "insertText" }));
      dispatch.call(el, new Event("change", { bubbles: true }));
      return { set: true };
    }
  };

  root.TAVLIN_FILL = steps;
})();
