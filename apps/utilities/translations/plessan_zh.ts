<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>Plessan</name>
    <message>
        <source>Input Files</source>
        <translation>输入文件</translation>
    </message>
    <message>
        <source>Output Files</source>
        <translation>输出文件</translation>
    </message>
    <message>
        <source>Conversion progress</source>
        <translation>转换进度</translation>
    </message>
    <message>
        <source>Select jpg Files (Support Multiple Selection)</source>
        <translation>选择jpg文件（支持多选）</translation>
    </message>
    <message>
        <source>jpg File(*.jpg)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>inf file is missing</source>
        <translation>缺少inf文件</translation>
    </message>
    <message>
        <source>File </source>
        <translation>文件 </translation>
    </message>
    <message>
        <source> The corresponding inf file is missing. Please ensure that the jpg file and inf file with the same name are placed in the same folder.</source>
        <translation> 缺少对应的inf文件，请确保同名的jpg文件和inf文件放在同一文件夹中。</translation>
    </message>
    <message>
        <source>File Conversion Error</source>
        <translation>文件转换错误</translation>
    </message>
    <message>
        <source> Conversion Error: </source>
        <translation> 转换错误：</translation>
    </message>
</context>
<context>
    <name>PlessanClass</name>
    <message>
        <source>Plessan</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>选择文件</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>开始处理</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
